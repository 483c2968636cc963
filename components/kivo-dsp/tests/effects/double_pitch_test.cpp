/*
 * Checks the effect that adds a pitch-shifted copy to a delayed dry signal. After the record's
 * defaults and errors, the two levels are used to isolate each path: harmony 0 leaves the dry
 * signal, which must be an exact copy 2048 samples late, and dry 0 leaves the shifted copy, which
 * must vanish when its pitch lies beyond the spectrum. Signals run through in small blocks, so
 * results also depend on state carried from one call to the next.
 */
#include "effects/double_pitch/double_pitch.h"

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::double_pitch_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLatency = 2048;

// `samples` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& samples, std::uint32_t rate = kRate) {
  // 480 samples are 10 ms at the default rate only. 2048 is not a multiple of 480, so the latency
  // ends in the middle of a block.
  return testing::run_in_blocks(effect, samples, 480, rate);
}

std::unique_ptr<DoublePitch> doubled(float semitones, float harmony_level, float dry_level) {
  auto effect = std::make_unique<DoublePitch>();
  const auto applied = effect->set_params(
      Value{{"shift_semitones", semitones}, {"harmony_level", harmony_level}, {"dry_level", dry_level}});
  EXPECT_TRUE(applied.has_value()) << applied.error().text();
  return effect;
}

TEST(DoublePitchTest, ReadsAndWritesItsRecord) {
  // Refused rows leave want_params empty, because the record is then compared with the one read
  // before the call.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"values are stored unchecked", Value::array({-2000, -1, 7}), "",
       Value{{"shift_semitones", -2000.0}, {"harmony_level", -1.0}, {"dry_level", 7.0}}},
      {"all keys are required", Value{{"shift_semitones", 3}, {"dry_level", 1}}, "missing field `harmony_level`",
       Value()},
      {"short array", Value::array({3, 1}), "invalid length 2, expected struct DoublePitchParams with 3 elements",
       Value()},
      {"sequence field", Value{{"shift_semitones", Value::array()}, {"harmony_level", 1}, {"dry_level", 1}},
       "invalid type: sequence, expected f32", Value()},
      {"float record", Value(0.5), "invalid type: floating point `0.5`, expected struct DoublePitchParams",
       Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoublePitch effect;
    const Value before = effect.params();
    // Also pins the defaults, which a fresh instance must report before anything is set.
    EXPECT_EQ(before, (Value{{"shift_semitones", 12.0}, {"harmony_level", 0.5}, {"dry_level", 1.0}}));
    const auto result = effect.set_params(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(effect.params(), c.want_params);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      EXPECT_EQ(effect.params(), before);
    }
  }
}

TEST(DoublePitchTest, DryLevelAloneDelaysTheInputByTheLatency) {
  // The shift of 7 semitones must have no effect on the output, as the copy's level is 0.
  auto effect = doubled(7.0f, 0.0f, 1.0f);
  EXPECT_EQ(effect->latency_samples(), kLatency);
  const std::vector<float> input = testing::seeded_noise(6000, 0.5f);
  const std::vector<float> output = run(*effect, input);
  // ASSERT ends the test at the first wrong sample instead of reporting thousands.
  for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
}

TEST(DoublePitchTest, ShiftBeyondTheSpectrumGivesASilentCopy) {
  // Bins move to floor(k x ratio): a tone above 12 kHz shifted an octave up has no place left, and
  // a ratio that overflows to infinity places nothing at all.
  const struct {
    // The ratio is 2^(semitones / 12). 12 gives 2, which takes 15000 Hz to 30000 Hz, above the
    // 24000 Hz limit at this rate. 2000 gives about 2^167, more than the largest float, near
    // 2^128.
    float semitones;
    float tone_hz;
  } cases[] = {{12.0f, 15000.0f}, {2000.0f, 220.0f}, {1e30f, 220.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.semitones);
    // Dry level 0, so whatever is left in the output belongs to the shifted copy.
    auto effect = doubled(c.semitones, 1.0f, 0.0f);
    const std::vector<float> output = run(*effect, testing::sine(12000, 0.5f, c.tone_hz, kRate));
    // From the first frame that no longer holds the tone's start (a broadband step) on.
    for (std::size_t n = 2 * kLatency; n < output.size(); ++n) ASSERT_LT(std::fabs(output[n]), 1e-4f) << n;
  }
}

TEST(DoublePitchTest, SilenceStaysSilent) {
  auto effect = doubled(-12.0f, 1.0f, 1.0f);
  // Exact zeros are wanted with both paths open, so the shifter may not add even rounding noise of
  // its own.
  for (const float sample : run(*effect, testing::constant(8192, 0.0f))) ASSERT_EQ(sample, 0.0f);
}

}  // namespace
}  // namespace kivo::dsp::double_pitch_test
