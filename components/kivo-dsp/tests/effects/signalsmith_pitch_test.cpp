/*
 * Covers the pitch effect around its spectral shifter: parameter checks, latency, rate changes,
 * the dry and wet mix, reset and allocation. The window length and sample rate together fix the
 * latency, and set_params or a process call at another rate can change it. Signal tests compare
 * samples exactly, either with the delayed input, with a shifter driven directly, or with a second
 * run of the effect. Since the shifter carries history between blocks, such comparisons start from
 * a new or reset effect.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signalsmith_pitch/signalsmith_pitch.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::signalsmith_pitch_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// The values an absent key falls back to, written out here so that a changed default shows up as a
// failure.
Value defaults() {
  return Value{{"semitones", 0.0}, {"formant_semitones", 0.0}, {"preserve_formants", true}, {"mix", 1.0},
               {"window_ms", 80.0}};
}

TEST(SignalsmithPitchTest, AnswersAsAPitchEffectWithTheShiftersLatency) {
  SignalsmithPitch effect;
  EXPECT_EQ(effect.type_id(), "signalsmith_pitch");
  EXPECT_EQ(effect.display_name(), "Signalsmith Pitch");
  EXPECT_EQ(chain_sort_key(effect), 20);
  EXPECT_EQ(effect.stereo_class(), StereoClass::MonoOnly);
  // The latency is one whole window: 80 ms at 48000 Hz is 3840 samples. The interval is a quarter
  // of that, 960.
  EXPECT_EQ(effect.latency_samples(), 3840u);
  EXPECT_EQ(effect.shifter().interval_samples(), 960u);
  EXPECT_TRUE(effect.param_descriptors().empty());
  // Compares the serialised text, which also pins the key order and that whole numbers are written
  // as floats, such as 0.0.
  EXPECT_EQ(effect.params().dump(),
            R"({"formant_semitones":0.0,"mix":1.0,"preserve_formants":true,"semitones":0.0,"window_ms":80.0})");
}

// When several fields are out of range, the message names the first in checking order, semitones
// before mix before window_ms, whatever the order in the input. The value 1e39 is too large for a
// float, so it ends in the range error and not in a type error.
TEST(SignalsmithPitchTest, ValidatesRangesInOrderAndChangesNothingOnError) {
  const struct {
    const char* name;
    Value input;
    std::string error;  // empty: accepted
  } cases[] = {
      {"upper bounds", Value{{"semitones", 24}, {"formant_semitones", 12}, {"mix", 1}, {"window_ms", 120}}, ""},
      {"lower bounds", Value{{"semitones", -24}, {"formant_semitones", -12}, {"mix", 0}, {"window_ms", 20}}, ""},
      {"array form, trailing defaults", Value::array({3, -2}), ""},
      {"semitones too high", Value{{"semitones", 24.5}}, "semitones must be between -24 and 24"},
      {"semitones infinite", Value{{"semitones", 1e39}}, "semitones must be between -24 and 24"},
      {"formant too low", Value{{"formant_semitones", -12.5}}, "formant_semitones must be between -12 and 12"},
      {"mix above 1", Value{{"mix", 1.01}}, "mix must be between 0 and 1"},
      {"window too short", Value{{"window_ms", 19.9}}, "window_ms must be between 20 and 120"},
      {"window too long", Value{{"window_ms", 121}}, "window_ms must be between 20 and 120"},
      {"semitones checked before mix", Value{{"mix", 2}, {"semitones", 30}}, "semitones must be between -24 and 24"},
      {"mix checked before window", Value{{"window_ms", 5}, {"mix", -1}}, "mix must be between 0 and 1"},
      {"not a number", Value{{"mix", "full"}}, "invalid type: string \"full\", expected f32"},
      {"not a boolean", Value{{"preserve_formants", 1}}, "invalid type: integer `1`, expected a boolean"},
      {"null", nullptr, "invalid type: null, expected struct SignalsmithPitchParams"},
      {"too long", Value::array({0, 0, true, 1, 80, 1}), "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalsmithPitch effect;
    // Every field differs from its default, so a refused update that reset or wrote just one of
    // them would be noticed.
    const Value before = Value{{"semitones", 1.0}, {"formant_semitones", 1.0}, {"preserve_formants", false},
                               {"mix", 0.5}, {"window_ms", 40.0}};
    ASSERT_TRUE(effect.set_params(before).has_value());
    const auto result = effect.set_params(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(effect.params(), before);
    // 40 ms at 48000 Hz. A refused window must leave the latency alone as well as the reported
    // parameters.
    EXPECT_EQ(effect.latency_samples(), 1920u);
  }
}

TEST(SignalsmithPitchTest, AbsentKeysTakeTheirDefaultsAndTheWindowFollows) {
  SignalsmithPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 5}, {"preserve_formants", false}, {"window_ms", 40}}).has_value());
  EXPECT_EQ(effect.latency_samples(), 1920u);
  // A second set_params replaces the whole set and does not merge: semitones 5 and the 40 ms
  // window from the first call are gone, and only mix differs from the defaults.
  ASSERT_TRUE(effect.set_params(Value{{"mix", 0.5}}).has_value());
  Value want = defaults();
  want["mix"] = 0.5;
  EXPECT_EQ(effect.params(), want);
  EXPECT_EQ(effect.latency_samples(), 3840u);
}

TEST(SignalsmithPitchTest, ConfiguresForEachRateAndWindow) {
  const struct {
    std::uint32_t rate;
    float window_ms;
    std::uint64_t latency;
  } cases[] = {{8000, 20.0f, 160}, {192000, 120.0f, 23040}, {44100, 80.0f, 3528}, {48000, 80.0f, 3840}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SignalsmithPitch effect;
    ASSERT_TRUE(effect.set_params(Value{{"window_ms", c.window_ms}}).has_value());
    // An empty block is enough to take over the new rate. The latency then follows as rate times
    // window, for example 44100 * 0.08 = 3528.
    effect.process({}, c.rate);
    EXPECT_EQ(effect.configured_rate(), c.rate);
    EXPECT_EQ(effect.latency_samples(), c.latency);
  }
}

TEST(SignalsmithPitchTest, RatesOutsideTheRangeGiveSilenceAndKeepTheConfiguration) {
  // The first two lie one step outside 8000 and 192000, the lowest and highest rates configured in
  // the test above. The output is silence and not the input passed through, and the earlier 48000
  // Hz setup stays in force.
  for (const std::uint32_t rate : {7999u, 192001u, 0u}) {
    SCOPED_TRACE(rate);
    SignalsmithPitch effect;
    for (const float sample : run(effect, testing::seeded_noise(600, 0.5f), rate)) ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(effect.configured_rate(), kRate);
    EXPECT_EQ(effect.latency_samples(), 3840u);
  }
}

TEST(SignalsmithPitchTest, MixBlendsTheShiftedAndTheDelayedDryVoice) {
  const std::vector<float> input = testing::seeded_noise(10000, 0.5f);
  // Even at mix 0 the dry voice is delayed by the full latency, which keeps it in step with the
  // shifted voice when the two are blended. The 7 semitones must leave no trace here.
  SignalsmithPitch dry;
  ASSERT_TRUE(dry.set_params(Value{{"semitones", 7}, {"mix", 0}}).has_value());
  const std::vector<float> delayed = run(dry, input);
  const std::size_t latency = dry.latency_samples();
  for (std::size_t n = 0; n < latency; ++n) ASSERT_EQ(delayed[n], 0.0f);
  for (std::size_t n = latency; n < input.size(); ++n) ASSERT_EQ(delayed[n], input[n - latency]);

  // mix 1 is the shifter alone, fed in chunks of 256: a block of 600 goes as 256, 256 and 88.
  SignalsmithPitch wet;
  // Mix, window and formant preservation are left at their defaults, which match the 80.0f and
  // true handed to the bare shifter below.
  ASSERT_TRUE(wet.set_params(Value{{"semitones", 7}, {"formant_semitones", 2}}).has_value());
  auto shifter = SpectralShifter::create(kRate, 80.0f);
  std::vector<float> want(input.size());
  // The reference gets unbroken chunks of 256, while the effect splits each block of 600 anew.
  // Exact equality therefore also requires that the shifter's output does not depend on how its
  // input is cut.
  for (std::size_t start = 0; start < input.size(); start += 256) {
    const std::size_t n = std::min<std::size_t>(256, input.size() - start);
    shifter->process(std::span(input).subspan(start, n), std::span(want).subspan(start, n), 7.0f, 2.0f, true);
  }
  std::vector<float> got = input;
  for (std::size_t start = 0; start < got.size(); start += 600) {
    wet.process(std::span(got).subspan(start, std::min<std::size_t>(600, got.size() - start)), kRate);
  }
  EXPECT_EQ(got, want);
}

TEST(SignalsmithPitchTest, ResetRepeatsAFreshRun) {
  const std::vector<float> input = testing::seeded_noise(9000, 0.5f);
  const Value params{{"semitones", -3}, {"mix", 0.6}};
  SignalsmithPitch fresh;
  ASSERT_TRUE(fresh.set_params(params).has_value());
  const std::vector<float> want = run(fresh, input);
  SignalsmithPitch reused;
  ASSERT_TRUE(reused.set_params(params).has_value());
  // Different noise, stopped at 5000 samples, which is not a multiple of the 960-sample interval,
  // so the reset has to clear a partly filled interval too. The parameters are not set again
  // afterwards, so reset must keep them.
  run(reused, testing::seeded_noise(5000, 0.5f, 9));
  reused.reset();
  EXPECT_EQ(run(reused, input), want);
}

TEST(SignalsmithPitchTest, DisabledLeavesTheBlockUntouched) {
  SignalsmithPitch effect;
  effect.set_enabled(false);
  const std::vector<float> input = testing::seeded_noise(1000, 0.5f);
  EXPECT_EQ(run(effect, input), input);
  // An enabled effect would answer 4000 Hz with silence, so the disabled state has to take effect
  // before the rate is looked at. No latency is added either.
  EXPECT_EQ(run(effect, input, 4000), input);
}

TEST(SignalsmithPitchTest, ProcessingAtOneRateAllocatesNothing) {
  SignalsmithPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 4}, {"mix", 0.7}}).has_value());
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  // One call outside the count lets any setup on first use happen. The 50 counted blocks are 24000
  // samples, or 25 intervals of 960, so the periodic spectral work is included and not just the
  // buffering.
  effect.process(block, kRate);
  testing::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) effect.process(block, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::signalsmith_pitch_test
