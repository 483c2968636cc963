/*
 * Drives the effect made by create_effect("limiter") through whole buffers and compares the output
 * with values worked out from the ceiling, release time and lookahead. The limiter is a delay line
 * with a gain: a sample comes out one lookahead later, scaled down while a louder one is in the
 * window. State lives in the effect instance and carries over between run calls, so tests that
 * need a silent start create a new instance.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::limiter_test {
namespace {

using base::json::Value;
using testing::run;

constexpr float kDefaultCeiling = 0.94406086f;  // -0.5 dB
constexpr std::size_t kLookahead = 240;         // 5 ms at 48000 Hz

// The noise level of 0.9 lies below the default ceiling of about 0.944, so the gain must be
// exactly 1 and the samples can be compared for equality.
TEST(LimiterTest, QuietSignalIsOnlyDelayedByTheLookahead) {
  auto limiter = create_effect("limiter");
  // Read before the first run, so the latency has to be valid as soon as the effect is created.
  EXPECT_EQ(limiter->latency_samples(), kLookahead);
  const std::vector<float> input = testing::seeded_noise(4800, 0.9f);
  const std::vector<float> output = run(*limiter, input);
  for (std::size_t n = 0; n < kLookahead; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = kLookahead; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLookahead]);
}

TEST(LimiterTest, PeakInConstantSignalIsHeldAtTheCeilingAndReleased) {
  constexpr std::size_t kPeakAt = 1000;
  std::vector<float> input = testing::constant(4000, 0.5f);
  input[kPeakAt] = 1.0f;
  auto limiter = create_effect("limiter");
  const std::vector<float> output = run(*limiter, input);

  for (const float sample : output) ASSERT_LE(std::fabs(sample), kDefaultCeiling);
  // Before the peak enters the window the delayed signal passes unchanged.
  EXPECT_EQ(output[kPeakAt - 1], 0.5f);
  // From the moment it enters, the delayed signal is scaled so that the peak will fit.
  for (std::size_t n = kPeakAt; n < kPeakAt + kLookahead; ++n) {
    ASSERT_NEAR(output[n], 0.5f * kDefaultCeiling, 1e-6f) << n;
  }
  // The peak itself emerges 240 samples after it went in, at index 1240, as 1.0 times the gain of
  // about 0.944.
  EXPECT_NEAR(output[kPeakAt + kLookahead], kDefaultCeiling, 1e-6f);

  // Once the peak has left the window the gain recovers by the release coefficient per sample
  // (150 ms at 48000 Hz), until the envelope is back at the ceiling about 414 samples later.
  const std::size_t left_window = kPeakAt + kLookahead + 1;
  const float per_sample = 1.0f / std::exp(-1.0f / 7200.0f);
  // Stops at 400 steps, short of the roughly 414 that recovery takes: ln(1 / 0.94406) * 7200 is
  // about 414.5.
  for (std::size_t n = left_window + 1; n < left_window + 400; ++n) {
    ASSERT_NEAR(output[n] / output[n - 1], per_sample, 1e-6f) << n;
  }
  // Searching for exactly 0.5 requires the gain to return to 1 itself, not merely approach it.
  const auto recovered = std::find(output.begin() + left_window, output.end(), 0.5f);
  ASSERT_NE(recovered, output.end());
  const auto samples_to_recover = recovered - (output.begin() + left_window);
  EXPECT_GE(samples_to_recover, 412);
  EXPECT_LE(samples_to_recover, 417);
}

TEST(LimiterTest, LoudNoiseNeverExceedsTheCeiling) {
  const struct {
    const char* name;
    Value params;
    float ceiling;
  } cases[] = {
      {"default", Value{{"ceiling_db", -0.5}, {"release_ms", 150}}, kDefaultCeiling},
      {"-6 dB fast release", Value{{"ceiling_db", -6.0206}, {"release_ms", 10}}, 0.5f},
      {"-20 dB slow release", Value{{"ceiling_db", -20}, {"release_ms", 1000}}, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = create_effect("limiter");
    ASSERT_TRUE(limiter->set_params(c.params).has_value());
    const std::vector<float> output = run(*limiter, testing::seeded_noise(9600, 4.0f));
    float loudest = 0.0f;
    for (const float sample : output) loudest = std::max(loudest, std::fabs(sample));
    EXPECT_LE(loudest, c.ceiling * (1.0f + 1e-6f));
    // The lower bound keeps a limiter that attenuates too much, or outputs silence, from passing.
    EXPECT_GT(loudest, c.ceiling * 0.99f);
  }
}

TEST(LimiterTest, ReleaseActsWithinTenToThousandMilliseconds) {
  const struct {
    float stored_ms;
    float acts_as_ms;
  } cases[] = {{5.0f, 10.0f}, {0.0f, 10.0f}, {5000.0f, 1000.0f}};
  // A single peak over a quiet constant leaves a long recovery tail, where a different release
  // time would show up.
  std::vector<float> input = testing::constant(9600, 0.2f);
  input[100] = 1.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_ms);
    auto stored = create_effect("limiter");
    auto reference = create_effect("limiter");
    ASSERT_TRUE(stored->set_params(Value{{"ceiling_db", -3}, {"release_ms", c.stored_ms}}).has_value());
    ASSERT_TRUE(reference->set_params(Value{{"ceiling_db", -3}, {"release_ms", c.acts_as_ms}}).has_value());
    EXPECT_EQ(run(*stored, input), run(*reference, input));
    // The limit applies to the processing alone; params() still reports the value as it was set.
    EXPECT_EQ(stored->params().at("release_ms"), Value(c.stored_ms));
  }
}

TEST(LimiterTest, NewRateRebuildsTheLookahead) {
  auto limiter = create_effect("limiter");
  const std::vector<float> input = testing::seeded_noise(1000, 0.5f);
  run(*limiter, input);

  const std::vector<float> at_44100 = run(*limiter, input, 44100);
  // 5 ms at 44100 Hz is 220.5 samples, rounded down to 220.
  EXPECT_EQ(limiter->latency_samples(), 220u);
  // The history of the other rate is gone: the first 220 samples come out of a silent line.
  for (std::size_t n = 0; n < 220; ++n) ASSERT_EQ(at_44100[n], 0.0f) << n;
  EXPECT_EQ(at_44100[220], input[0]);

  run(*limiter, input, 8000);
  EXPECT_EQ(limiter->latency_samples(), 40u);
  run(*limiter, input, 48000);
  EXPECT_EQ(limiter->latency_samples(), kLookahead);
}

TEST(LimiterTest, ParamsKeepTheHistory) {
  auto limiter = create_effect("limiter");
  const std::vector<float> input = testing::seeded_noise(300, 0.5f);
  run(*limiter, input);
  ASSERT_TRUE(limiter->set_params(Value{{"ceiling_db", 0}, {"release_ms", 50}}).has_value());
  // Feeding silence means that anything heard comes from the 240 samples still held, starting at
  // input[60]. Both ceilings lie above the 0.5 noise, so the samples return unscaled.
  const std::vector<float> output = run(*limiter, testing::constant(10, 0.0f));
  for (std::size_t n = 0; n < output.size(); ++n) EXPECT_EQ(output[n], input[300 - kLookahead + n]);
}

// 1e39 dB is beyond float range and gives an infinite linear ceiling, while -1e39 dB gives zero.
// The exact comparisons also fail on NaN, so neither extreme may leak one into the gain.
TEST(LimiterTest, ExtremeCeilingsDelayOrSilence) {
  const std::vector<float> input = testing::seeded_noise(1000, 3.0f);
  auto open = create_effect("limiter");
  ASSERT_TRUE(open->set_params(Value{{"ceiling_db", 1e39}, {"release_ms", 150}}).has_value());
  const std::vector<float> delayed = run(*open, input);
  for (std::size_t n = kLookahead; n < input.size(); ++n) ASSERT_EQ(delayed[n], input[n - kLookahead]);

  auto closed = create_effect("limiter");
  ASSERT_TRUE(closed->set_params(Value{{"ceiling_db", -1e39}, {"release_ms", 150}}).has_value());
  for (const float sample : run(*closed, input)) ASSERT_EQ(sample, 0.0f);
}

}  // namespace
}  // namespace kivo::dsp::limiter_test
