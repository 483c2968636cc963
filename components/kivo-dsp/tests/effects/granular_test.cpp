#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/granular/granular.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::granular_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;

Value frozen(Value extra = Value::object()) {
  Value params{{"grain_ms", 100}, {"freeze", true}, {"crossfade", 0.1}, {"stutter_rate", 0}, {"mix", 1.0}};
  for (auto& [key, value] : extra.items()) params[key] = value;
  return params;
}

// Smallest lag in [min_lag, max_lag] at which the signal repeats to `tolerance` over `span`
// samples from `from`; 0 when none does.
std::size_t repeat_period(const std::vector<float>& s, std::size_t from, std::size_t span, std::size_t min_lag,
                          std::size_t max_lag, float tolerance) {
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
    bool repeats = true;
    for (std::size_t n = from; n < from + span && repeats; ++n) repeats = std::fabs(s[n + lag] - s[n]) <= tolerance;
    if (repeats) return lag;
  }
  return 0;
}

TEST(GranularTest, FreezeCapturesAfterAGrainOfSoundAndLoopsIt) {
  // Silence is not counted: the grain is taken 4800 samples after the first sound. Until then
  // the input passes; from then on the loop (B = 4800, F = 480, period 4320) replaces it, the
  // first output reading grain position 480, and keeps going after the input stops.
  std::vector<float> input(1000, 0.0f);
  const std::vector<float> noise = testing::seeded_noise(6000, 0.5f);
  input.insert(input.end(), noise.begin(), noise.end());
  input.resize(30000, 0.0f);
  Granular granular;
  ASSERT_TRUE(granular.set_params(frozen()).has_value());
  const std::vector<float> output = run(granular, input);
  const std::size_t capture = 1000 + 4800;
  for (std::size_t n = 0; n < capture; ++n) ASSERT_EQ(output[n], input[n]) << n;
  EXPECT_FLOAT_EQ(output[capture], input[capture - 4800 + 480]);
  EXPECT_EQ(repeat_period(output, capture, 8000, 1000, 9000, 1e-6f), 4320u);
}

TEST(GranularTest, PitchRatioAndReverseChangeTheLoop) {
  const struct {
    const char* name;
    Value extra;
    std::size_t period;  // of the output, samples
  } cases[] = {
      {"plain", Value::object(), 4320},
      {"twice as fast", Value{{"pitch_ratio", 2.0}}, 2160},
      {"clamped to 4", Value{{"pitch_ratio", 8.0}}, 1080},
      {"backwards", Value{{"reverse", true}}, 4320},
  };
  const std::vector<float> input = testing::seeded_noise(40000, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Granular granular;
    ASSERT_TRUE(granular.set_params(frozen(c.extra)).has_value());
    const std::vector<float> output = run(granular, input);
    EXPECT_EQ(repeat_period(output, 10000, 9000, 500, 9000, 1e-5f), c.period);
  }
  // Backwards the loop plays the forward loop's samples in reverse order.
  Granular forward;
  Granular backward;
  ASSERT_TRUE(forward.set_params(frozen()).has_value());
  ASSERT_TRUE(backward.set_params(frozen(Value{{"reverse", true}})).has_value());
  const std::vector<float> f = run(forward, input);
  const std::vector<float> b = run(backward, input);
  // Both start at loop position 0 (grain position 480); one sample on they are at 1 and -1.
  EXPECT_FLOAT_EQ(f[4800], b[4800]);
  for (std::size_t k = 1; k < 3000; ++k) ASSERT_NEAR(f[4800 + 4320 - k], b[4800 + k], 1e-6f) << k;
}

TEST(GranularTest, SeamIsContinuous) {
  // A 110 Hz sine does not fit the 4800-sample grain a whole number of times; the crossfade still
  // joins the end of each pass to its start without a step larger than the sine's own. (The
  // capture itself, at sample 4800, switches from the live input to the loop.)
  const std::vector<float> input = testing::sine(30000, 0.5f, 110.0f, kRate);
  Granular granular;
  ASSERT_TRUE(granular.set_params(frozen()).has_value());
  const std::vector<float> output = run(granular, input);
  const float largest_sine_step = 0.5f * 2.0f * 3.1416f * 110.0f / kRate;
  for (std::size_t n = 4802; n < output.size(); ++n) ASSERT_LE(std::fabs(output[n] - output[n - 1]), 1.5f * largest_sine_step) << n;
}

TEST(GranularTest, StutterMixAndReleaseShapeTheOutput) {
  const std::vector<float> input = testing::seeded_noise(30000, 0.5f);
  {
    SCOPED_TRACE("stutter 10 Hz: 2400 on, 2400 off");
    Granular granular;
    ASSERT_TRUE(granular.set_params(frozen(Value{{"stutter_rate", 10}})).has_value());
    const std::vector<float> output = run(granular, input);
    std::size_t silent = 0;
    for (std::size_t n = 4800; n < 4800 + 9600; ++n) silent += output[n] == 0.0f ? 1 : 0;
    EXPECT_NEAR(double(silent), 4800.0, 4.0);
  }
  {
    SCOPED_TRACE("mix 0 passes the input");
    Granular granular;
    ASSERT_TRUE(granular.set_params(frozen(Value{{"mix", 0.0}})).has_value());
    EXPECT_EQ(run(granular, input), input);
  }
  {
    SCOPED_TRACE("freeze off passes the input, on again captures anew");
    Granular granular;
    ASSERT_TRUE(granular.set_params(frozen()).has_value());
    run(granular, std::vector<float>(input.begin(), input.begin() + 10000));
    Value off = frozen();
    off["freeze"] = false;
    ASSERT_TRUE(granular.set_params(off).has_value());
    const std::vector<float> passed(input.begin() + 10000, input.begin() + 12000);
    EXPECT_EQ(run(granular, passed), passed);
    ASSERT_TRUE(granular.set_params(frozen()).has_value());
    const std::vector<float> next(input.begin() + 12000, input.begin() + 13000);
    const std::vector<float> looped = run(granular, next);
    // The new grain ends just before the first sample of this block.
    EXPECT_FLOAT_EQ(looped[0], input[12000 - 4800 + 480]);
  }
}

TEST(GranularTest, ScatterJumpsAndWobblesAtEachTurn) {
  const std::vector<float> input = testing::seeded_noise(40000, 0.5f);
  Granular plain;
  Granular scattered;
  ASSERT_TRUE(plain.set_params(frozen()).has_value());
  ASSERT_TRUE(scattered.set_params(frozen(Value{{"scatter", 1.0}})).has_value());
  const std::vector<float> a = run(plain, input);
  const std::vector<float> b = run(scattered, input);
  // The first pass is the same; afterwards the scattered loop no longer repeats.
  for (std::size_t n = 4800; n < 4800 + 4000; ++n) ASSERT_EQ(a[n], b[n]) << n;
  EXPECT_EQ(repeat_period(b, 10000, 9000, 500, 9000, 1e-5f), 0u);
  // Reset reseeds: the same input gives the same output again.
  scattered.reset();
  EXPECT_EQ(run(scattered, input), b);
}

TEST(GranularTest, ParamsAreReadWithTheReadersMessagesAndProcessingNeverAllocates) {
  const struct {
    const char* name;
    Value value;
    const char* error;
  } cases[] = {
      {"no stutter_rate", Value{{"grain_ms", 100}, {"freeze", true}, {"crossfade", 0.1}, {"mix", 1.0}}, "missing field `stutter_rate`"},
      {"seven elements", Value::array({100, true, 0.1, 0, false, 1.0, 0}), "invalid length 7, expected struct GranularParams with 8 elements"},
      {"number as freeze", Value{{"grain_ms", 100}, {"freeze", 1}, {"crossfade", 0.1}, {"stutter_rate", 0}, {"mix", 1.0}},
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Granular granular;
    testing::expect_set_params(granular, c.value, c.error);
  }
  Granular granular;
  ASSERT_TRUE(granular.set_params(frozen(Value{{"grain_ms", 5000}, {"scatter", 0.5}, {"stutter_rate", 3}})).has_value());
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  testing::AllocationCounter counter;
  for (int i = 0; i < 400; ++i) granular.process(block, kRate);  // includes a 96000-sample capture
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::granular_test
