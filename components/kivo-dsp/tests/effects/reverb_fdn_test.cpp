/*
 * Checks a feedback delay network reverb through its impulse response: decay time, echo density,
 * the positions of the early reflections, damping, mix and parameter reading. Expected values are
 * worked out from the line lengths at 48000 Hz, the room scale and the feedback gain, then
 * compared with what run returns. Tests of a single feature switch the others off through the
 * parameters, for instance early_level 0 when only the tail matters. One test keeps a single
 * reverb across a parameter change and a reset, to see which state survives each.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/reverb_fdn/reverb_fdn.h"
#include "effects/reverb_measure.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::reverb_fdn_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// Time for one recirculating line to fall by 60 dB: each pass lasts delay / rate seconds and loses
// 20 log10(gain) dB. For 1087 samples at gain 0.65 a pass loses 3.74 dB, so 16.0 passes of 22.6 ms
// take about 0.36 s. The gain must lie strictly between 0 and 1: at 1 the divisor is zero, and
// above 1 the time turns negative.
double loop_t60_s(double delay, double gain, double rate) { return -60.0 * delay / rate / (20.0 * std::log10(gain)); }

TEST(ReverbFdnTest, DecayTimeFollowsRoomSizeAndRoomType) {
  // Undamped and unmodulated, the orthogonal mix keeps the energy and every pass through a line
  // scales it by the feedback gain: the tail's T60 lies between those of the shortest and the
  // longest line (1087..2693 samples at 48000 Hz, times the room scale).
  const struct {
    // The feedback column follows 0.65 + 0.32 * room_size, so 0.9 gives 0.938. A negative size
    // acts as 0, which is why -1 shares the gain 0.65.
    double room_size;
    const char* room_type;
    double feedback;
    double scale;
  } cases[] = {
      {0.0, "plate", 0.65, 0.55}, {0.5, "hall", 0.81, 1.0}, {0.9, "room", 0.938, 0.7}, {-1.0, "cathedral", 0.65, 1.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.room_type) + " " + std::to_string(c.room_size));
    const double shortest = loop_t60_s(1087 * c.scale, c.feedback, kRate);
    const double longest = loop_t60_s(2693 * c.scale, c.feedback, kRate);
    ReverbFdn reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"room_size", c.room_size}, {"damping", 0.0}, {"mix", 1.0}, {"predelay_ms", 0.0},
                                        {"early_level", 0.0}, {"mod_depth", 0.0}, {"room_type", c.room_type}})
                    .has_value());
    // Runs for 1.3 times the longest estimate, by which time even the slowest line has lost about
    // 78 dB, so the full 60 dB drop lies inside the response.
    const std::vector<float> response = run(reverb, impulse(static_cast<std::size_t>(1.3 * longest * kRate) + 4800));
    const double t60 = testing::reverberation_time_s(response, kRate);
    EXPECT_GT(t60, 0.95 * shortest);
    EXPECT_LT(t60, 1.05 * longest);
  }
}

TEST(ReverbFdnTest, EchoDensityBuildsUpFromSparseReflections) {
  ReverbFdn reverb;
  // early_level 0 keeps the tapped reflections out of the count, so the density is that of the
  // delay lines alone.
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.7}, {"damping", 0.2}, {"mix", 1.0}, {"predelay_ms", 0.0},
                                      {"early_level", 0.0}})
                  .has_value());
  const std::vector<float> response = run(reverb, impulse(kRate));
  // The first pass through the lines gives eight separate echoes; the Hadamard mix multiplies
  // them at every pass until the tail is diffuse.
  EXPECT_LT(testing::echo_density(response, 1000, 2400), 0.3);
  EXPECT_GT(testing::echo_density(response, kRate / 3, 2400), 0.7);
}

TEST(ReverbFdnTest, EarlyReflectionsArriveAtTheirTapsOneSampleLate) {
  // The pre-delay is at least one sample; before the shortest line answers the output is the
  // tapped line alone, gain / 8 at each tap.
  const struct {
    // Taps scale with the rate and are rounded: 86 at 48000 Hz becomes 86 * 44100 / 48000 = 79.01,
    // so 79. The pre-delay is added on top, which puts the first reflection at 87 with no
    // pre-delay and at 326 with 5 ms.
    std::uint32_t rate;
    double predelay_ms;
    std::size_t predelay;
    std::vector<std::size_t> taps;  // those before the shortest line
  } cases[] = {
      {48000, 0.0, 1, {86, 168, 297, 484, 758}},
      {44100, 0.0, 1, {79, 154, 273, 445, 696}},
      {48000, 5.0, 240, {86, 168, 297, 484, 758}},
  };
  const float gains[] = {0.88f, 0.75f, 0.68f, 0.56f, 0.44f};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.predelay_ms));
    ReverbFdn reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 1.0},
                                        {"predelay_ms", c.predelay_ms}, {"early_level", 1.0}})
                    .has_value());
    const std::vector<float> output = run(reverb, impulse(2000), c.rate);
    // The check ends at 900 samples plus the pre-delay because the shortest line answers after
    // 1087 samples at 48000 Hz and about 999 at 44100 Hz. Past that point the tail mixes with the
    // taps.
    testing::expect_early_reflections(output, c.taps, gains, c.predelay, 900 + c.predelay);
  }
}

TEST(ReverbFdnTest, FullDampingLeavesOnlyTheEarlyReflections) {
  ReverbFdn reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.5}, {"damping", 1.0}, {"mix", 1.0}, {"predelay_ms", 0.0}}).has_value());
  const std::vector<float> output = run(reverb, impulse(9600));
  // Sample 87 is the first tap, 86, plus the minimum pre-delay of one, so the reverb is known to
  // be sounding before silence is demanded of the rest.
  EXPECT_NE(output[87], 0.0f);
  // The longest line would first answer near sample 2694, inside this range, so any signal that
  // got through full damping would show up as a non-zero sample.
  EXPECT_TRUE(std::all_of(output.begin() + 1691, output.end(), [](float s) { return s == 0.0f; }));
}

TEST(ReverbFdnTest, MixIsUsedUnclamped) {
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  // Each call builds a new reverb, so the three outputs start from the same silence and differ
  // only in mix.
  const auto output_for = [&](double mix) {
    ReverbFdn reverb;
    EXPECT_TRUE(reverb.set_params(Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", mix}}).has_value());
    return run(reverb, input);
  };
  EXPECT_EQ(output_for(0.0), input);
  const std::vector<float> wet = output_for(1.0);
  const std::vector<float> beyond = output_for(1.5);
  // The output is mix * wet + (1 - mix) * dry. At 1.5 the dry weight becomes -0.5, whereas a
  // clamped mix would return the wet signal itself.
  for (std::size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(beyond[n], 1.5f * wet[n] - 0.5f * input[n], 1e-5f);
}

TEST(ReverbFdnTest, RoomTypeChangeRetunesWhileTheTailSounds) {
  ReverbFdn reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.8}, {"damping", 0.3}, {"mix", 1.0}}).has_value());
  run(reverb, testing::seeded_noise(9600, 0.5f));
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.8}, {"damping", 0.3}, {"mix", 1.0}, {"room_type", "cathedral"}}).has_value());
  std::vector<float> block(480, 0.0f);
  {
    // The block is allocated before the counter exists, so only process is counted. This is the
    // first call after the room changed, the one where retuning could allocate.
    testing::AllocationCounter counter;
    reverb.process(block, kRate);
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_TRUE(std::any_of(block.begin(), block.end(), [](float s) { return std::fabs(s) > 1e-3f; }));
  reverb.reset();
  // 9600 zeros outlast the longest cathedral line, 2693 * 1.8 = 4847 samples, so anything reset
  // had left in a line would come out here.
  const std::vector<float> output = run(reverb, std::vector<float>(9600, 0.0f));
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

// `wet` and `pre_delay_ms` are second names for `mix` and `predelay_ms`. Giving both names counts
// as a duplicate, and the message uses the main one.
TEST(ReverbFdnTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"required three", Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 0.3}}, ""},
      {"array of three", Value::array({0.5, 0.4, 0.3}), ""},
      {"mix and wet", Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 0.3}, {"wet", 0.3}}, "duplicate field `mix`"},
      {"both predelays", Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 0.3}, {"predelay_ms", 1}, {"pre_delay_ms", 1}},
       "duplicate field `predelay_ms`"},
      {"unknown room", Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 0.3}, {"room_type", "chamber"}},
       "unknown variant `chamber`, expected one of `hall`, `plate`, `room`, `cathedral`"},
      {"short array", Value::array({0.5, 0.4}), "invalid length 2, expected struct FdnReverbParams with 7 elements"},
      {"number as room", Value{{"room_size", 0.5}, {"damping", 0.4}, {"mix", 0.3}, {"room_type", 2}},
       "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverbFdn reverb;
    testing::expect_set_params(reverb, c.value, c.error);
  }
  ReverbFdn reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 2.0}, {"damping", 0.4}, {"wet", 1.5}, {"pre_delay_ms", 0.0},
                                      {"mod_depth", -0.3}})
                  .has_value());
  // Aliases read back under their main names, omitted keys appear with their defaults, and
  // room_size 2.0 is kept although it is out of range.
  EXPECT_EQ(reverb.params(), (Value{{"room_size", 2.0}, {"damping", 0.4f}, {"mix", 1.5}, {"predelay_ms", 0.0},
                                    {"early_level", 0.5}, {"mod_depth", -0.3f}, {"room_type", "hall"}}));
}

}  // namespace
}  // namespace kivo::dsp::reverb_fdn_test
