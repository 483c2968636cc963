/*
 * Checks a WSOLA pitch shifter by what it plays: parameters go in as JSON values, a signal runs
 * through in fixed blocks, and the output is compared with the input 2048 samples earlier or with
 * a bound. The delayed input serves as the reference, since the effect plays it unchanged during
 * warm-up and when the shift is negligible. Each test builds its own effect, so no state passes
 * between them.
 */
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::pitch_shift_wsola_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kDryDelay = 2048;

// `samples` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& samples, std::uint32_t rate = kRate) {
  // The block stays at 480 samples whatever the rate, so it lasts 10 ms at 48000 Hz but 5 ms at
  // 96000 Hz.
  return testing::run_in_blocks(effect, samples, 480, rate);
}

TEST(WsolaPitchTest, ReadsChecksAndWritesItsRecord) {
  const struct {
    const char* name;
    // Array elements fill the fields in order, so {-7} sets semitones and leaves mix at 1.0. 1e39
    // is finite as a double but exceeds the float maximum of about 3.4e38, which makes it an
    // infinite mix.
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"empty object takes the defaults", Value::object(), "", Value{{"semitones", 0.0}, {"mix", 1.0}}},
      {"empty array takes the defaults", Value::array(), "", Value{{"semitones", 0.0}, {"mix", 1.0}}},
      {"short array", Value::array({-7}), "", Value{{"semitones", -7.0}, {"mix", 1.0}}},
      {"range bounds", Value{{"semitones", -24}, {"mix", 0}}, "", Value{{"semitones", -24.0}, {"mix", 0.0}}},
      {"semitones above range", Value{{"semitones", 25}}, "Invalid WSOLA pitch or mix", Value()},
      {"semitones below range", Value{{"semitones", -24.5}}, "Invalid WSOLA pitch or mix", Value()},
      {"mix above range", Value{{"mix", 1.5}}, "Invalid WSOLA pitch or mix", Value()},
      {"mix below range", Value{{"mix", -0.1}}, "Invalid WSOLA pitch or mix", Value()},
      {"infinite mix", Value{{"mix", 1e39}}, "Invalid WSOLA pitch or mix", Value()},
      {"long array", Value::array({1, 1, 1}), "invalid length 3, expected fewer elements in array", Value()},
      {"null field", Value{{"semitones", nullptr}}, "invalid type: null, expected f32", Value()},
      {"not a record", Value("up"), "invalid type: string \"up\", expected struct WsolaPitchParams", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsolaPitch effect;
    // Starting from values other than the defaults shows that an absent field returns to its
    // default: the short array must give mix 1.0, not keep 0.5.
    ASSERT_TRUE(effect.set_params(Value{{"semitones", 3}, {"mix", 0.5}}).has_value());
    testing::expect_set_params(effect, c.input, c.want_error, c.want_params);
  }
}

TEST(WsolaPitchTest, NoShiftDelaysTheInputExactlyWhateverTheMix) {
  // 0.0099 semitones is a nonzero shift that must still count as none.
  for (const float semitones : {0.0f, 0.0099f}) {
    SCOPED_TRACE(semitones);
    WsolaPitch effect;
    ASSERT_TRUE(effect.set_params(Value{{"semitones", semitones}, {"mix", 0.3}}).has_value());
    const std::vector<float> input = testing::seeded_noise(8000, 0.5f);
    const std::vector<float> output = run(effect, input);
    for (std::size_t n = 0; n < kDryDelay; ++n) ASSERT_EQ(output[n], 0.0f);
    // Exact equality at mix 0.3 requires dry and wet to carry the same delayed sample; any
    // misalignment between them would alter the sum.
    for (std::size_t n = kDryDelay; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kDryDelay]);
  }
}

TEST(WsolaPitchTest, WarmUpCoversTheTapDistanceAndSearchRadius) {
  // The dry line plays until the warm-up ends; from the next sample on the taps play. The warm-up
  // is the nominal tap distance plus the search radius plus 2, at least 2048 samples.
  const struct {
    float semitones;
    std::uint32_t rate;
    std::size_t want_warmup;
  } cases[] = {
      {24.0f, 48000, 4418},   // r = 4: distance 3904, radius 512
      {-24.0f, 48000, 2114},  // distance 1600
      {0.5f, 48000, 2114},
      {12.0f, 48000, 2370},   // distance 1856
      {0.5f, 44100, 2048},    // radius 471: 1559 + 473 is below the floor
      {0.5f, 96000, 3138},    // radius 1024, distance 2112
  };
  // 6000 samples outlast the longest expected warm-up, 4418, so the scan below can stop at a real
  // mismatch. Noise makes a chance match between taps and dry line unlikely.
  const std::vector<float> input = testing::seeded_noise(6000, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " st at " << c.rate);
    WsolaPitch effect;
    ASSERT_TRUE(effect.set_params(Value{{"semitones", c.semitones}}).has_value());
    const std::vector<float> output = run(effect, input, c.rate);
    // Starting at the delay keeps the unsigned index below from wrapping; the first comparison is
    // output[2048] with input[0].
    std::size_t dry_until = kDryDelay;
    while (dry_until < output.size() && output[dry_until] == input[dry_until - kDryDelay]) ++dry_until;
    EXPECT_EQ(dry_until, c.want_warmup);
  }
}

TEST(WsolaPitchTest, CreationAndResetStartAlike) {
  const std::vector<float> input = testing::seeded_noise(9000, 0.5f);
  WsolaPitch created;
  const std::vector<float> first = run(created, input);
  // Audio left over from the first run would show up in the second and break the exact match.
  created.reset();
  EXPECT_EQ(run(created, input), first);
}

TEST(WsolaPitchTest, SplicesStayQuietOnASteadyTone) {
  // Similarity search keeps each splice in phase: an octave up of a steady tone carries no clicks,
  // so no sample jumps further than the shifted sine itself can move in one step.
  WsolaPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 12}}).has_value());
  const std::vector<float> output = run(effect, testing::sine(kRate, 0.5f, 220.0f, kRate));
  // A sine's steepest step is amplitude times 2 pi f / rate: about 0.0288 here, so the limit with
  // its 1.5 margin is about 0.043.
  const float max_step = 0.5f * 2.0f * 3.1416f * 440.0f / kRate;
  // 8192 lies well past the 2370-sample warm-up for 12 semitones, so the switch from dry line to
  // taps is not measured.
  for (std::size_t n = 8192; n < output.size(); ++n) {
    ASSERT_LT(std::fabs(output[n] - output[n - 1]), 1.5f * max_step) << n;
  }
}

TEST(WsolaPitchTest, SilenceStaysSilent) {
  WsolaPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", -5}}).has_value());
  // With all-zero input every splice candidate is equally similar; a NaN from such a comparison
  // would fail this equality.
  for (const float sample : run(effect, testing::constant(9000, 0.0f))) ASSERT_EQ(sample, 0.0f);
}

}  // namespace
}  // namespace kivo::dsp::pitch_shift_wsola_test
