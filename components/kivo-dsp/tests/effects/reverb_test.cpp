/*
 * Drives the reverb through impulses, noise and silence and judges the samples that come back,
 * mostly by bounds or exact comparison with a second run. Parameters enter as one JSON value
 * through set_params, then run passes a block through process and returns the result. The effect
 * keeps its delay lines between calls, so tests that need a clean start build a new Reverb, while
 * those on tails and resets rely on the carried state. Mix 1.0 with early_level 0.0 isolates the
 * late tail from the dry signal and the tapped line.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/reverb/reverb.h"
#include "effects/reverb_measure.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::reverb_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// T60 of a feedback loop of `delay` samples with gain g per pass.
double loop_t60_s(double delay, double gain, double rate) { return -60.0 * delay / rate / (20.0 * std::log10(gain)); }

// The expected feedbacks fit 0.7 + 0.28 * room_size with the size held to at most 1: 0.5 gives
// 0.84, and 2.0 gives 0.98. The room type only changes the loop lengths through scale, so a spring
// room at the same size decays in half the time of a hall.
TEST(ReverbTest, DecayTimeFollowsRoomSizeAndRoomType) {
  // Undamped combs decay by the feedback per pass; their sum lies between the shortest and the
  // longest comb's T60 (the combs 1093..1753 samples at 48000 Hz, times the room scale).
  const struct {
    double room_size;
    const char* room_type;
    double feedback;
    double scale;
  } cases[] = {
      {0.0, "hall", 0.7, 1.0}, {0.5, "hall", 0.84, 1.0}, {0.5, "spring", 0.84, 0.5},
      {0.5, "plate", 0.84, 0.6}, {2.0, "chamber", 0.98, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.room_type) + " " + std::to_string(c.room_size));
    // For the hall at 0.5, a gain of 0.84 loses about 1.51 dB per pass. The 1093-sample loop then
    // needs about 0.90 s for 60 dB and the 1753-sample loop about 1.45 s, so the measured time has
    // to fall between those two.
    const double shortest = loop_t60_s(1093 * c.scale, c.feedback, kRate);
    const double longest = loop_t60_s(1753 * c.scale, c.feedback, kRate);
    Reverb reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"room_size", c.room_size}, {"damping", 0.0}, {"mix", 1.0},
                                        {"predelay_ms", 0.0}, {"early_level", 0.0}, {"room_type", c.room_type}})
                    .has_value());
    // The backward integration treats everything past the buffer's end as zero energy, so the
    // response has to run well below the -35 dB end of the fitted range. At 1.3 times the longest
    // T60 the slowest comb has fallen by 78 dB. Even the shortest case, about 44100 samples, also
    // covers the echo density window that ends at sample 18400.
    const std::vector<float> response = run(reverb, impulse(static_cast<std::size_t>(1.3 * longest * kRate)));
    const double t60 = testing::reverberation_time_s(response, kRate);
    // The 5 % margin on both sides allows for the line fit, since a sum of combs with different
    // decay times is not a single straight line in dB.
    EXPECT_GT(t60, 0.95 * shortest);
    EXPECT_LT(t60, 1.05 * longest);
    // The tail is diffuse a third of a second in.
    EXPECT_GT(testing::echo_density(response, kRate / 3, 2400), 0.7);
  }
}

TEST(ReverbTest, DampingShortensTheTail) {
  // Larger than any decay time expected here, so the first and undamped pass sets the reference;
  // each later damping must then be strictly shorter than the one before it.
  double previous = 1e9;
  for (const double damping : {0.0, 0.5, 0.9}) {
    SCOPED_TRACE(damping);
    Reverb reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.8}, {"damping", damping}, {"mix", 1.0}, {"early_level", 0.0}}).has_value());
    const double t60 = testing::reverberation_time_s(run(reverb, impulse(5 * kRate)), kRate);
    EXPECT_LT(t60, previous);
    previous = t60;
  }
}

// The tap delays scale with the sample rate and are cut to whole samples: 830 at 48000 Hz becomes
// 762.56 and thus 762 at 44100 Hz.
TEST(ReverbTest, EarlyReflectionsArriveAtTheirTapsBeforeTheCombs) {
  // Before the shortest comb answers, the output is the eight-tap line alone: gain / 8 at each
  // tap delay, shifted by the pre-delay.
  const struct {
    std::uint32_t rate;
    double predelay_ms;
    // The same delay in samples, 10 ms at 48000 Hz being 480. The first reflection then lands at
    // 110 + 480 = 590.
    std::size_t predelay;
    std::vector<std::size_t> taps;  // those before the shortest comb
  } cases[] = {
      {48000, 0.0, 0, {110, 196, 379, 561, 830}},
      {44100, 0.0, 0, {101, 180, 348, 515, 762}},
      {48000, 10.0, 480, {110, 196, 379, 561, 830}},
  };
  // Matched to taps by index, so each case must list exactly these five taps in rising order. The
  // first one is expected at 0.85 / 8 = 0.10625.
  const float gains[] = {0.85f, 0.72f, 0.65f, 0.55f, 0.45f};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.predelay_ms));
    Reverb reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 1.0},
                                        {"predelay_ms", c.predelay_ms}, {"early_level", 1.0}})
                    .has_value());
    const std::vector<float> output = run(reverb, impulse(2000), c.rate);
    // The checked stretch must end before the first comb output, or the demand for silence between
    // taps fails. The shortest comb is 1093 samples at 48000 Hz, which scales to about 1004 at
    // 44100 Hz, so 1000 stays below both; the pre-delay moves the whole window along.
    testing::expect_early_reflections(output, c.taps, gains, c.predelay, 1000 + c.predelay);
  }
}

TEST(ReverbTest, MixBlendsWetAndDry) {
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  const auto output_for = [&](double mix) {
    Reverb reverb;
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot stand in
    // a lambda that returns the samples.
    EXPECT_TRUE(reverb.set_params(Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", mix}}).has_value());
    return run(reverb, input);
  };
  // Compared bit for bit: at mix 0 no trace of the wet path may reach the output. The next two
  // lines show that a mix outside 0 to 1 acts like the nearer bound.
  EXPECT_EQ(output_for(0.0), input);
  EXPECT_EQ(output_for(-1.0), input);
  EXPECT_EQ(output_for(2.0), output_for(1.0));
  const std::vector<float> wet = output_for(1.0);
  const std::vector<float> half = output_for(0.5);
  for (std::size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(half[n], 0.5f * wet[n] + 0.5f * input[n], 1e-6f);
}

// Both reverbs get the same settings and the same noise, so their stored state matches until one
// of them changes room type. The unchanged one then supplies the tail level against which the
// other is measured.
TEST(ReverbTest, RoomTypeChangeSilencesOnlyTheCombsWithoutAllocating) {
  const Value hall{{"room_size", 0.8}, {"damping", 0.2}, {"mix", 1.0}, {"predelay_ms", 0.0}, {"early_level", 0.0}};
  Value spring = hall;
  spring["room_type"] = "spring";
  const std::vector<float> noise = testing::seeded_noise(9600, 0.5f);
  Reverb kept;
  Reverb switched;
  ASSERT_TRUE(kept.set_params(hall).has_value());
  ASSERT_TRUE(switched.set_params(hall).has_value());
  run(kept, noise);
  run(switched, noise);
  ASSERT_TRUE(switched.set_params(spring).has_value());
  // Silent input, so whatever comes out was held inside the effect when the room type changed.
  std::vector<float> tail(9600, 0.0f);
  {
    // The counter lives only in this scope, so it sees the first process call after the change and
    // not the vectors built for the second reverb below.
    testing::AllocationCounter counter;
    switched.process(tail, kRate);
    EXPECT_EQ(counter.count(), 0u);
  }
  const std::vector<float> kept_tail = run(kept, std::vector<float>(9600, 0.0f));
  const auto energy = [](const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t n = from; n < to; ++n) sum += double(s[n]) * s[n];
    return sum;
  };
  // The all-passes still ring out what they held; the combs' long tail is gone.
  EXPECT_GT(energy(tail, 0, 600), 0.0);
  // A factor of 1e-3 in energy means at least 30 dB below the tail that the unchanged reverb still
  // has after 100 ms.
  EXPECT_LT(energy(tail, 4800, 9600), 1e-3 * energy(kept_tail, 4800, 9600));
}

TEST(ReverbTest, ResetSilencesAndSteadyProcessingAllocatesNothing) {
  Reverb reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 0.9}, {"damping", 0.2}, {"mix", 1.0}}).has_value());
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  {
    testing::AllocationCounter counter;
    // The block is processed in place, so each pass takes the previous output as input. The first
    // pass is counted as well: no warm-up call is allowed to allocate.
    for (int i = 0; i < 20; ++i) reverb.process(block, kRate);
    EXPECT_EQ(counter.count(), 0u);
  }
  reverb.reset();
  // Exact zeros are required over 9600 samples, more than five trips through the longest
  // 1753-sample comb, so leftovers deep in a delay line would still surface.
  const std::vector<float> output = run(reverb, std::vector<float>(9600, 0.0f));
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

// Two fields have a second spelling, wet for mix and pre_delay_ms for predelay_ms. Giving both
// spellings counts as a duplicate, and the message names the main one whichever was used.
TEST(ReverbTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"required three", Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}}, ""},
      {"wet for mix", Value{{"room_size", 0.5}, {"damping", 0.5}, {"wet", 0.3}}, ""},
      {"variant as map", Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}, {"room_type", {{"spring", nullptr}}}}, ""},
      {"mix and wet", Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}, {"wet", 0.3}}, "duplicate field `mix`"},
      {"both predelays", Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}, {"predelay_ms", 1}, {"pre_delay_ms", 1}},
       "duplicate field `predelay_ms`"},
      {"unknown room", Value{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}, {"room_type", "cave"}},
       "unknown variant `cave`, expected one of `hall`, `plate`, `chamber`, `spring`"},
      {"short array", Value::array({0.5, 0.5}), "invalid length 2, expected struct ReverbParams with 6 elements"},
      {"long array", Value::array({0.5, 0.5, 0.3, 20, 0.5, "hall", 1}), "invalid length 7, expected fewer elements in array"},
      {"missing damping", Value{{"room_size", 0.5}, {"mix", 0.3}}, "missing field `damping`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reverb reverb;
    testing::expect_set_params(reverb, c.value, c.error);
  }
  Reverb reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"room_size", 1.5}, {"damping", -1.0}, {"wet", 0.25}}).has_value());
  // Out-of-range numbers are reported as given, although a room_size of 2.0 and a mix of 2.0 are
  // limited when the sound is made. Absent fields show their defaults, and wet comes back under
  // the name mix.
  EXPECT_EQ(reverb.params(), (Value{{"room_size", 1.5}, {"damping", -1.0}, {"mix", 0.25}, {"predelay_ms", 20.0},
                                    {"early_level", 0.5}, {"room_type", "hall"}}));
}

}  // namespace
}  // namespace kivo::dsp::reverb_test
