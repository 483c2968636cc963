/*
 * Checks a limiter that delays its input, looks ahead for peaks between the samples and lowers the
 * gain before they leave the delay. The filter design is tested by itself first, then latency and
 * parameter records, then the sound: quiet input, a tone whose crests fall between samples, and a
 * single impulse. Several tests share the default setup, where the ceiling is -1 dB and the
 * latency is 78 samples at 48 kHz. Signals are run in blocks through one limiter, so its delay and
 * gain carry over from call to call until a changed lookahead clears the delay.
 */
#include "effects_v2/true_peak_limiter/true_peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "helpers/kaiser_lowpass.h"
#include "kivo-base/json.h"

namespace kivo::dsp::true_peak_limiter_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

// The default ceiling of -1 dB as an amplitude, about 0.891. It applies to the tests that leave
// ceiling_db alone.
const float kCeiling = std::pow(10.0f, -1.0f / 20.0f);

// Looks at sample values, not at the curve between them, and gives 0 for an empty vector.
float peak_of(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

TEST(TruePeakLimiterTest, KaiserDesignIsSymmetricAndSumsToOne) {
  for (const auto& [taps, beta] : {std::pair{49, 7.0}, std::pair{97, 9.0}}) {
    SCOPED_TRACE(taps);
    // A sum of 1 keeps constant signals at their level, and the symmetry delays all frequencies
    // equally. The cutoff is a quarter of the band, so the centre tap is close to 0.25. With 49
    // taps the centre is index 24 and the checked zero is index 28.
    const std::vector<double> h = design_kaiser_lowpass(taps, beta);
    ASSERT_EQ(h.size(), static_cast<std::size_t>(taps));
    double sum = 0.0;
    for (const double t : h) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (int j = 0; j < taps; ++j) EXPECT_DOUBLE_EQ(h[j], h[taps - 1 - j]);
    // Every fourth tap from the centre lies on a zero of the ideal response.
    EXPECT_NEAR(h[(taps - 1) / 2 + 4], 0.0, 1e-15);
    EXPECT_GT(h[(taps - 1) / 2], 0.24);
  }
}

TEST(TruePeakLimiterTest, LatencyFollowsLookaheadAndRate) {
  struct Case {
    float lookahead_ms;
    std::uint32_t rate;
    std::uint64_t latency;
  };
  // The figures are the lookahead in whole samples plus 6: 1.5 ms at 48 kHz is 72 + 6 = 78, and at
  // 44.1 kHz 66.15 becomes 66 + 6 = 72. The extra 6 does not change with the rate, so it weighs
  // most at 8 kHz, where 0.5 ms is only 4 samples.
  for (const Case& c : {Case{1.5f, 48000, 78}, Case{5.0f, 192000, 966}, Case{0.5f, 8000, 10},
                        Case{1.5f, 44100, 72}, Case{5.0f, 48000, 246}}) {
    SCOPED_TRACE(c.rate);
    TruePeakLimiter limiter;
    ASSERT_TRUE(limiter.set_params(Value{{"lookahead_ms", c.lookahead_ms}}).has_value());
    std::vector<float> block(16, 0.0f);
    limiter.process(block, c.rate);
    EXPECT_EQ(limiter.latency_samples(), c.latency);
  }
}

TEST(TruePeakLimiterTest, ParameterRecordsAreReadCheckedAndWritten) {
  const Value defaults{{"ceiling_db", -1.0}, {"input_gain_db", 0.0}, {"lookahead_ms", 1.5}, {"release_ms", 80.0}};
  struct Case {
    std::string_view name;
    Value input;
    std::string_view want_error;
    Value want;
  };
  // The record order differs from the order in which the expected objects are written: the array
  // {-2, 5} sets ceiling_db and then lookahead_ms. The same order explains why release_ms is
  // reported before a bad input_gain_db. There are four fields, so a fifth element is refused.
  const std::vector<Case> cases{
      {"only an unknown key", Value{{"attack_ms", 3}}, "", defaults},
      {"output limiter keys reset the others",
       Value{{"ceiling_db", -3}, {"release_ms", 200}},
       "",
       Value{{"ceiling_db", -3.0}, {"input_gain_db", 0.0}, {"lookahead_ms", 1.5}, {"release_ms", 200.0}}},
      {"array in record order", Value::array({-2, 5}), "",
       Value{{"ceiling_db", -2.0}, {"input_gain_db", 0.0}, {"lookahead_ms", 5.0}, {"release_ms", 80.0}}},
      {"ceiling above 0", Value{{"ceiling_db", 5}}, "ceiling_db must be between -24 and 0", Value{}},
      {"lookahead too short", Value{{"lookahead_ms", 0.25}}, "lookahead_ms must be between 0.5 and 5", Value{}},
      {"record order rules", Value{{"input_gain_db", 30}, {"release_ms", 1}},
       "release_ms must be between 5 and 2000", Value{}},
      {"wrong type", Value{{"ceiling_db", "loud"}}, "invalid type: string \"loud\", expected f32", Value{}},
      {"not a record", Value(3), "invalid type: integer `3`, expected struct TruePeakLimiterParams", Value{}},
      {"too many elements", Value::array({-1, 1.5, 80, 0, 1}), "invalid length 5, expected fewer elements in array",
       Value{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruePeakLimiter limiter;
    // Starts from values that are not the defaults, so a key missing from the next record must be
    // seen to fall back to its default instead of keeping -6 or 3.
    ASSERT_TRUE(limiter.set_params(Value{{"ceiling_db", -6}, {"input_gain_db", 3}}).has_value());
    testing::expect_set_params(limiter, c.input, c.want_error,
                               c.want_error.empty() ? std::optional<Value>(c.want) : std::nullopt);
  }
}

TEST(TruePeakLimiterTest, QuietSignalLeavesUnchangedAfterTheLatency) {
  TruePeakLimiter limiter;
  std::vector<float> input = testing::seeded_noise(2000, 0.2f);
  const std::vector<float> output = run_in_blocks(limiter, input, 480);
  for (std::size_t n = 0; n < 78; ++n) EXPECT_EQ(output[n], 0.0f);
  // Below the ceiling the gain is exactly 1, so the delayed samples match to the bit and not just
  // closely.
  for (std::size_t n = 78; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - 78]) << n;
  // The 500 zeros are longer than the delay of 78, so the last output comes from a zero.
  EXPECT_EQ(run_in_blocks(limiter, std::vector<float>(500, 0.0f), 500).back(), 0.0f);
}

TEST(TruePeakLimiterTest, NearQuarterRateFullScaleSineStaysUnderTheCeiling) {
  // Samples at 45 degrees off the crests: the sample peak is 0.707 of the true peak of 1.
  std::vector<float> input(48000);
  for (std::size_t n = 0; n < input.size(); ++n) {
    // The tone is 10 Hz below a quarter of the rate, so the sampling points slide by 0.075 degrees
    // per sample and reach a crest after 600 samples. Over the whole second peak_of(input) is
    // therefore close to 1.
    input[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 11990.0 * n / 48000.0 + std::numbers::pi / 4));
  }
  TruePeakLimiter limiter;
  const std::vector<float> output = run_in_blocks(limiter, input, 480);
  EXPECT_LE(peak_of(output), kCeiling);
  // The gain follows the true peak, not the sample peak: about 0.891 of the input, never crushed.
  const std::vector<float> settled(output.begin() + 24000, output.end());
  // The lower bound is about 0.8 * 0.891 = 0.71, which catches a limiter that meets the ceiling by
  // cutting far more than needed.
  EXPECT_GT(peak_of(settled), 0.8f * kCeiling * peak_of(input));
}

TEST(TruePeakLimiterTest, ImpulseIsAnticipatedAndReleased) {
  constexpr std::size_t kAt = 1000;
  std::vector<float> input(48000, 0.5f);
  input[kAt] = 2.0f;
  TruePeakLimiter limiter;
  const std::vector<float> output = run_in_blocks(limiter, input, 480);
  EXPECT_LE(peak_of(output), kCeiling);
  // The impulse leaves after the latency, at 1078. Output 998 belongs to input 920, which lies
  // outside the 72-sample lookahead and is untouched. At the peak the gain must be at most 0.891 /
  // 2 = 0.446, so the next sample of 0.5 comes out near 0.22, under the 0.3 checked.
  const std::size_t out_at = kAt + 78;
  EXPECT_FLOAT_EQ(output[out_at - 80], 0.5f);  // before the gain starts to fall
  EXPECT_LT(output[out_at - 20], 0.49f);       // ramping down ahead of the peak
  EXPECT_LT(output[out_at + 1], 0.3f);         // right after it
  // An 80 ms release: after 400 ms the gain is back within 1 % of unity.
  EXPECT_NEAR(output[out_at + 19200], 0.5f, 0.005f);
}

TEST(TruePeakLimiterTest, LookaheadChangeClearsTheDelayButOtherChangesKeepIt) {
  struct Case {
    std::string_view name;
    Value change;
    float want;
  };
  for (const Case& c : {Case{"ceiling", Value{{"ceiling_db", -3}}, 0.5f},
                        Case{"release and gain", Value{{"release_ms", 30}, {"input_gain_db", 1}}, 0.5f},
                        Case{"lookahead", Value{{"lookahead_ms", 2}}, 0.0f}}) {
    SCOPED_TRACE(c.name);
    TruePeakLimiter limiter;
    // Forty samples are fewer than the latency of 78, so the impulse is still in the delay when
    // the parameters change, and the next 100 samples are enough to bring it out. Its exact 0.5
    // after a 1 dB rise in input gain shows that the gain acts ahead of the delay; applied behind
    // it, the result would be 0.561.
    std::vector<float> first = testing::impulse(40, 0.5f);
    limiter.process(first, 48000);
    ASSERT_TRUE(limiter.set_params(c.change).has_value());
    std::vector<float> second(100, 0.0f);
    limiter.process(second, 48000);
    EXPECT_EQ(peak_of(second), c.want);
  }
}

TEST(TruePeakLimiterTest, KeepsTheEffectContracts) {
  const testing::EffectMaker make = [] { return std::make_unique<TruePeakLimiter>(); };
  std::vector<float> loud = testing::swinging_noise(9600);
  // Doubled so that the limiter has real work to do: at low level the gain would stay at 1 and
  // hide errors that depend on block size or reset. The disabled effect has to pass even this loud
  // signal unchanged.
  for (float& s : loud) s *= 2.0f;
  testing::expect_disabled_passes_through(make, loud, loud);
  testing::expect_reset_repeats(make, loud);
  testing::expect_block_size_independent(make, loud);
}

}  // namespace
}  // namespace kivo::dsp::true_peak_limiter_test
