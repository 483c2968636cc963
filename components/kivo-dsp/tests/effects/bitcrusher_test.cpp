/*
 * Checks the stages of the crusher one at a time by setting the others to neutral values: hold
 * period, quantiser, low-pass, jitter, noise floor and mix. Ramps make the hold points visible,
 * while noise and constants test the values themselves. Several tests compare two instances for
 * exact equality, which works because new instances with equal settings go through the same random
 * sequence. The last two tests contrast live edits, which refuse values outside their range, with
 * whole records, which are stored as given.
 */
#include "effects/bitcrusher/bitcrusher.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::bitcrusher_test {
namespace {

using base::json::Value;
using testing::run;

// The arguments follow the order of the array form of the parameters. Bit depth 16, downsample 1,
// jitter 0, mix 1 and noise floor 0 are the nearly neutral settings the tests start from.
Value record(double bit_depth, double downsample, double jitter, double mix, double noise_floor) {
  return Value{{"bit_depth", bit_depth}, {"downsample", downsample}, {"jitter", jitter}, {"mix", mix},
               {"noise_floor", noise_floor}};
}

// A rejected record is reported but the crusher is still returned, holding its default parameters.
std::unique_ptr<Bitcrusher> make(const Value& params) {
  auto crusher = std::make_unique<Bitcrusher>();
  const auto result = crusher->set_params(params);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return crusher;
}

// A rising ramp, steep enough that every new held value differs from the last one.
std::vector<float> ramp(std::size_t length) {
  std::vector<float> samples(length);
  // Starts at 0.02 instead of 0 because changes() assumes a previous value of 0 and would miss a
  // first hold of exactly 0. A rise of 0.02 is about 1300 steps at 16 bits, so dither cannot hide
  // it.
  for (std::size_t n = 0; n < length; ++n) samples[n] = 0.02f * static_cast<float>(n + 1);
  return samples;
}

// Returns the indices where the output takes a new value, which are the hold points as long as
// successive held values differ. The comparison starts from 0, the output before the first hold.
std::vector<std::size_t> changes(const std::vector<float>& output) {
  std::vector<std::size_t> at;
  float previous = 0.0f;
  for (std::size_t n = 0; n < output.size(); ++n) {
    if (output[n] != previous) at.push_back(n);
    previous = output[n];
  }
  return at;
}

// A new value is taken once the count of samples reaches the period, and the excess is carried
// over. With 2.5 the multiples 2.5, 5, 7.5 and 10 are reached at the 3rd, 5th, 8th and 10th
// sample, so at indices 2, 4, 7 and 9. Dropping the excess would give a steady period of 3.
TEST(BitcrusherTest, HoldPeriodFollowsDownsampleWithCarriedRemainder) {
  const struct {
    const char* name;
    double downsample;
    std::vector<std::size_t> want_changes;
  } cases[] = {
      {"default 4: every fourth sample from the fourth", 4, {3, 7, 11, 15}},
      {"2.5 alternates 3 and 2", 2.5, {2, 4, 7, 9, 12, 14}},
      {"1 holds every sample", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"below 1 acts as 1", 0.2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"1.5", 1.5, {1, 2, 4, 5, 7, 8, 10, 11, 13, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crusher = make(record(16, c.downsample, 0, 1, 0));
    EXPECT_EQ(changes(run(*crusher, ramp(16))), c.want_changes);
  }
}

TEST(BitcrusherTest, HeldValuesAreQuantisedWithDitherOfOneStep) {
  // The number of levels is 2^bit_depth with the depth limited to 1 through 16: 0 and -3 act as 1
  // bit, 24 acts as 16. Fractional depths are kept, so 3.5 gives 2^3.5 = 11.3137.
  const struct {
    double bit_depth;
    double levels;  // per unit of amplitude
  } cases[] = {{8, 256}, {4, 16}, {1, 2}, {0, 2}, {-3, 2}, {16, 65536}, {24, 65536}, {3.5, 11.313708}};
  const std::vector<float> input = testing::seeded_noise(4800, 0.9f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bit_depth);
    // Downsample 1 takes every sample and leaves the low-pass off, so output[n] can be compared
    // directly with input[n].
    auto crusher = make(record(c.bit_depth, 1, 0, 1, 0));
    const std::vector<float> output = run(*crusher, input);
    for (std::size_t n = 0; n < input.size(); ++n) {
      const double steps = output[n] * c.levels;
      ASSERT_NEAR(steps, std::round(steps), 1e-3) << n;
      // Rounding adds up to half a step and dither up to one whole step. At 8 bits the limit is
      // 1.5 / 256, about 0.0059.
      ASSERT_LE(std::fabs(output[n] - input[n]), 1.5 / c.levels + 1e-6) << n;
    }
  }
}

TEST(BitcrusherTest, LowPassActsAboveDownsampleOnePointFive) {
  // At 16 bits the held value follows the filter; unfiltered it is the input itself.
  const std::vector<float> step = testing::constant(16, 0.5f);
  auto unfiltered = make(record(16, 1.5, 0, 1, 0));
  // With periods of 1.5 and 1.6 alike, the first value is taken at index 1. Without the filter it
  // is the full step; with it, the output is still rising towards 0.5 after two samples.
  EXPECT_NEAR(run(*unfiltered, step)[1], 0.5f, 2.0f / 65536);
  auto filtered = make(record(16, 1.6, 0, 1, 0));
  EXPECT_LT(run(*filtered, step)[1], 0.45f);
}

TEST(BitcrusherTest, JitterVariesTheHoldPeriod) {
  const std::vector<float> input = ramp(4800);
  // jitter 1 with downsample 1: periods between 1 and 1.3 samples.
  auto jittered = make(record(16, 1, 1, 1, 0));
  const std::size_t holds = changes(run(*jittered, input)).size();
  // If all periods were 1.3 samples long there would be 4800 / 1.3, about 3692, holds; the 10
  // allows for the edges. The upper limit shows that jitter did lengthen the periods, since
  // without it there would be 4800.
  EXPECT_GT(holds, 4800u / 1.3 - 10);
  EXPECT_LT(holds, 4800u - 100);
  // A negative jitter acts as none.
  auto negative = make(record(8, 3, -1, 0.7, 0));
  auto none = make(record(8, 3, 0, 0.7, 0));
  const std::vector<float> noise = testing::seeded_noise(4800, 0.5f);
  EXPECT_EQ(run(*negative, noise), run(*none, noise));
}

TEST(BitcrusherTest, NoiseFloorAddsWhiteNoise) {
  auto noisy = make(record(16, 1, 0, 1, 1));
  const std::vector<float> silence = testing::constant(4800, 0.0f);
  const std::vector<float> output = run(*noisy, silence);
  float loudest = 0.0f;
  for (const float sample : output) loudest = std::max(loudest, std::fabs(sample));
  // The noise reaches 0.15 at full setting, and the quantiser can add up to 1.5 steps, covered
  // here by two. The lower limit below shows that the range is used nearly to its end.
  EXPECT_LE(loudest, 0.15f + 2.0f / 65536);
  EXPECT_GT(loudest, 0.14f);
}

TEST(BitcrusherTest, MixBlendsAndZeroPassesTheDrySignal) {
  const std::vector<float> input = testing::seeded_noise(2400, 0.5f);
  auto dry = make(record(4, 6, 0.5, 0, 0.5));
  // Exact equality even with coarse bit depth and noise set: at mix 0 nothing of the wet path may
  // leak in.
  EXPECT_EQ(run(*dry, input), input);
  // The state kept running: setting the mix live picks up the same hold sequence.
  auto reference = make(record(4, 6, 0.5, 1, 0.5));
  const std::vector<float> wet_reference = run(*reference, input);
  const std::vector<float> next_input = testing::seeded_noise(480, 0.5f, 3);
  ASSERT_TRUE(dry->set_param("mix", 1.0f));
  // Equal only if hold position, filter and random sequence all advanced during the block at mix
  // 0. Returning early there to save work would break this.
  EXPECT_EQ(run(*dry, next_input), run(*reference, next_input));
}

TEST(BitcrusherTest, LiveEditsAcceptMixAndNoiseWithinZeroToOne) {
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"mix", 0.0f, true},          {"mix", 1.0f, true},        {"mix", 1.5f, false},       {"mix", -0.1f, false},
      {"noise_floor", 0.3f, true},  {"noise_floor", 1.01f, false}, {"bit_depth", 8.0f, false}, {"downsample", 2.0f, false},
      {"jitter", 0.5f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    Bitcrusher crusher;
    const Value before = crusher.params();
    // Values outside 0 to 1 are refused, not limited to the range, and keys other than mix and
    // noise_floor are refused whatever their value. A refusal leaves the parameters as they were.
    EXPECT_EQ(crusher.set_param(c.key, c.value), c.accepted);
    Value want = before;
    if (c.accepted) want[c.key] = c.value;
    EXPECT_EQ(crusher.params(), want);
  }
}

// Out-of-range values are kept and read back unchanged; limits such as the one on bit depth apply
// during processing. Jitter and noise_floor default to 0, which is why an array of four is enough
// while one of three lacks mix.
TEST(BitcrusherTest, ParamsAreStoredAsGiven) {
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"optional keys left out", Value{{"bit_depth", 6}, {"downsample", 2}, {"mix", 0.5}}, "",
       record(6, 2, 0, 0.5, 0)},
      {"array of four", Value::array({6, 2, 0.5, 0.25}), "", record(6, 2, 0.5, 0.25, 0)},
      {"array of five", Value::array({6, 2, 0.5, 0.25, 2}), "", record(6, 2, 0.5, 0.25, 2)},
      {"out of range values", record(40, -3, 9, 3, -1), "", record(40, -3, 9, 3, -1)},
      {"array of three", Value::array({6, 2, 0}), "invalid length 3, expected struct BitcrusherParams with 5 elements",
       {}},
      {"missing mix", Value{{"bit_depth", 6}, {"downsample", 2}}, "missing field `mix`", {}},
      {"string depth", Value{{"bit_depth", "8"}, {"downsample", 2}, {"mix", 1}},
       "invalid type: string \"8\", expected f32", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitcrusher crusher;
    const Value before = crusher.params();
    const auto result = crusher.set_params(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      Value want = c.want_params;
      // The crusher reports single-precision values, so the expected doubles go through the same
      // conversion before the comparison.
      for (auto& [key, value] : want.items()) value = value.get<float>();
      EXPECT_EQ(crusher.params(), want);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      EXPECT_EQ(crusher.params(), before);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::bitcrusher_test
