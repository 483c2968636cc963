/*
 * Checks the distortion effect in layers: first the bare curve function, then the whole effect on
 * constant input, where smoothing has died out and the curve's value can be read directly. A step
 * then shows the smoothing itself, and noise shows that the dry path is untouched. The last test
 * covers how the record is read from an object or an array, with the exact error texts, and that a
 * refused record leaves the settings as they were.
 */
#include "effects/distortion/distortion.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::distortion_test {
namespace {

using base::json::Value;
using testing::run;

std::unique_ptr<Distortion> make(const Value& params) {
  auto distortion = std::make_unique<Distortion>();
  const auto result = distortion->set_params(params);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return distortion;
}

TEST(DistortionTest, CurvesShapeDrivenValues) {
  // Foldback mirrors at +1 and -1: 2.5 becomes 2 - 2.5 = -0.5, and 5.5 goes to -3.5, 1.5 and then
  // 0.5. For 11 and -12.5 the wanted values are the limits 1 and -1, not the -1 and -0.5 that
  // endless mirroring would give. The asymmetric curve treats the signs differently: 1 gives about
  // 0.724, -1 gives -0.91.
  const struct {
    DistortionMode mode;
    float driven;
    float want;
  } cases[] = {
      {DistortionMode::kSoft, 0.5f, 0.46211716f},   {DistortionMode::kSoft, -3.0f, -0.99505475f},
      {DistortionMode::kHard, 0.7f, 0.7f},           {DistortionMode::kHard, -1.5f, -1.0f},
      {DistortionMode::kFoldback, 0.8f, 0.8f},       {DistortionMode::kFoldback, 2.5f, -0.5f},
      {DistortionMode::kFoldback, 5.5f, 0.5f},       {DistortionMode::kFoldback, -2.5f, 0.5f},
      {DistortionMode::kFoldback, 11.0f, 1.0f},      {DistortionMode::kFoldback, -12.5f, -1.0f},
      {DistortionMode::kAsymmetric, 1.0f, 0.7241186f}, {DistortionMode::kAsymmetric, -1.0f, -0.91f},
      {DistortionMode::kAsymmetric, -0.5f, -0.65f},  {DistortionMode::kAsymmetric, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " at " << c.driven);
    EXPECT_NEAR(distortion_curve(c.mode, c.driven), c.want, 1e-5f);
  }
}

TEST(DistortionTest, ConstantInputSettlesOnTheCurveOverSqrtDrive) {
  // Output is input x drive through the curve, divided by sqrt(drive), then mixed. Soft with drive
  // 4: 0.25 x 4 = 1, so tanh(1) / 2. Foldback with drive 5: 0.5 x 5 = 2.5 folds to -0.5, then /
  // sqrt(5). Mix is not capped at 1: with dry 1.5 and wet 1, mix 2 gives 1.5 x (1 - 2) + 1 x 2 =
  // 0.5.
  const struct {
    const char* name;
    Value params;
    float input;
    float want;
  } cases[] = {
      {"hard, drive 1, inside the curve", Value{{"drive", 1}, {"mode", "hard"}, {"tone", 0.5}, {"mix", 1}}, 0.9f, 0.9f},
      {"hard, drive 1, clipped", Value{{"drive", 1}, {"mode", "hard"}, {"tone", 0.5}, {"mix", 1}}, 1.5f, 1.0f},
      {"soft, drive 4", Value{{"drive", 4}, {"mode", "soft"}, {"tone", 1}, {"mix", 1}}, 0.25f, std::tanh(1.0f) / 2},
      {"foldback, drive 5", Value{{"drive", 5}, {"mode", "foldback"}, {"tone", 0}, {"mix", 1}}, 0.5f,
       -0.5f / std::sqrt(5.0f)},
      {"asymmetric, negative", Value{{"drive", 1}, {"mode", "asymmetric"}, {"tone", 0.3}, {"mix", 1}}, -1.0f, -0.91f},
      {"drive 0 acts as 1", Value{{"drive", 0}, {"mode", "hard"}, {"tone", 0.6}, {"mix", 1}}, 0.6f, 0.6f},
      {"negative drive acts as 1", Value{{"drive", -4}, {"mode", "hard"}, {"tone", 0.6}, {"mix", 1}}, -0.6f, -0.6f},
      {"tone beyond 1 acts as 1", Value{{"drive", 2}, {"mode", "hard"}, {"tone", 7}, {"mix", 1}}, 0.25f,
       0.5f / std::sqrt(2.0f)},
      {"mix 0.5", Value{{"drive", 1}, {"mode", "hard"}, {"tone", 0.6}, {"mix", 0.5}}, 1.5f, 1.25f},
      {"mix beyond 1 extrapolates", Value{{"drive", 1}, {"mode", "hard"}, {"tone", 0.6}, {"mix", 2}}, 1.5f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto distortion = make(c.params);
    // Only the last of 2400 samples is compared, when the smoothing has settled. That is why the
    // rows can vary tone without changing the wanted value.
    EXPECT_NEAR(run(*distortion, testing::constant(2400, c.input)).back(), c.want, 1e-5f);
  }
}

TEST(DistortionTest, ToneSmoothsTheShapedSignal) {
  // A step: without tone smoothing only the two 0.25 stages slow it; full tone slows it further.
  const Value unsmoothed{{"drive", 1}, {"mode", "hard"}, {"tone", 0}, {"mix", 1}};
  const Value smoothed{{"drive", 1}, {"mode", "hard"}, {"tone", 1}, {"mix", 1}};
  // At drive 1 a level of 0.5 stays on the straight part of the hard curve, so any difference
  // between the two outputs comes from smoothing.
  const std::vector<float> step = testing::constant(8, 0.5f);
  // A new effect for each run, so neither output carries history from the other.
  const std::vector<float> fast = run(*make(unsmoothed), step);
  const std::vector<float> slow = run(*make(smoothed), step);
  for (std::size_t n = 0; n < step.size(); ++n) {
    EXPECT_GT(fast[n], slow[n]) << n;
    // Eight samples are too few for the step to arrive, even without tone smoothing.
    EXPECT_LT(fast[n], 0.5f) << n;
  }
  // Reset forgets the previous input: the first sample is interpolated from 0 again.
  auto primed = make(unsmoothed);
  // Leaves history behind; without the reset, the next run would start higher than a fresh effect
  // does.
  run(*primed, {0.5f});
  primed->reset();
  EXPECT_EQ(run(*primed, step), fast);
}

TEST(DistortionTest, MixZeroPassesTheDrySignal) {
  auto distortion = make(Value{{"drive", 20}, {"mode", "foldback"}, {"tone", 0.2}, {"mix", 0}});
  const std::vector<float> input = testing::seeded_noise(2400, 0.9f);
  // Exact equality on a strongly driven setting: with mix 0 the dry path must add no delay, no
  // rounding and no trace of the shaped signal.
  EXPECT_EQ(run(*distortion, input), input);
}

TEST(DistortionTest, ParamsAreRead) {
  // Array elements are read in the order drive, mode, tone, mix. The length in the error matches
  // the index of the first required element that is absent, not the array's size: one element
  // reports 2, because mode at index 1 may be left out and tone at index 2 may not.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    std::string want_mode;
  } cases[] = {
      {"mode as a unit object", Value{{"drive", 3}, {"mode", {{"hard", nullptr}}}, {"tone", 0.5}, {"mix", 1}}, "", "hard"},
      {"mode left out", Value{{"drive", 3}, {"tone", 0.5}, {"mix", 1}}, "", "soft"},
      {"array", Value::array({3, "asymmetric", 0.5, 1}), "", "asymmetric"},
      {"capitalised mode", Value{{"drive", 3}, {"mode", "Hard"}, {"tone", 0.5}, {"mix", 1}},
       "unknown variant `Hard`, expected one of `soft`, `hard`, `foldback`, `asymmetric`", ""},
      {"clip", Value{{"drive", 3}, {"mode", "clip"}, {"tone", 0.5}, {"mix", 1}},
       "unknown variant `clip`, expected one of `soft`, `hard`, `foldback`, `asymmetric`", ""},
      {"empty mode", Value{{"drive", 3}, {"mode", ""}, {"tone", 0.5}, {"mix", 1}},
       "unknown variant ``, expected one of `soft`, `hard`, `foldback`, `asymmetric`", ""},
      {"unit object with a value", Value{{"drive", 3}, {"mode", {{"hard", 1}}}, {"tone", 0.5}, {"mix", 1}},
       "invalid type: integer `1`, expected unit", ""},
      {"missing tone", Value{{"drive", 3}, {"mix", 1}}, "missing field `tone`", ""},
      {"array of three", Value::array({3, "soft", 0.5}), "invalid length 3, expected struct DistortionParams with 4 elements",
       ""},
      {"array of one", Value::array({3}), "invalid length 2, expected struct DistortionParams with 4 elements", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Distortion distortion;
    const Value before = distortion.params();
    const auto result = distortion.set_params(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      // The accepted rows all carry drive 3, tone 0.5 and mix 1, so only the mode differs between
      // them.
      EXPECT_EQ(distortion.params(), (Value{{"drive", 3.0}, {"mode", c.want_mode}, {"tone", 0.5}, {"mix", 1.0}}));
    } else {
      // Has to stop the test here, since the error read below exists only for a refused record.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      EXPECT_EQ(distortion.params(), before);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::distortion_test
