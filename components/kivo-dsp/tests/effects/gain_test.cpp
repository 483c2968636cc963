/*
 * Feeds blocks of ones to a gain effect, so that each output sample reads directly as the gain
 * applied to it. The tests build the effect through the factory, change `gain_db` and compare
 * single samples of the blocks that follow. Most of them process a short block first, because a
 * change ramps once the effect has a stored rate and jumps when it has none.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::gain_test {
namespace {

using base::json::Value;
using testing::constant;

// The gain applied to each sample of a block of ones.
std::vector<float> applied_gains(Effect& gain, std::size_t length, std::uint32_t rate) {
  std::vector<float> block = constant(length, 1.0f);
  gain.process(block, rate);
  return block;
}

std::unique_ptr<Effect> make_gain() {
  auto gain = create_effect("gain");
  // EXPECT rather than ASSERT, since gtest's fatal macros can't be used in a function that returns
  // a value.
  EXPECT_NE(gain, nullptr);
  return gain;
}

TEST(GainTest, ChangeRampsLinearlyOverFiveMillisecondsAndEndsOnTarget) {
  // Five milliseconds in whole samples, rounded down: 44100 * 0.005 = 220.5 gives 220.
  const struct {
    std::uint32_t rate;
    std::size_t ramp_samples;
  } cases[] = {{48000, 240}, {44100, 220}, {8000, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto gain = make_gain();
    applied_gains(*gain, 16, c.rate);
    ASSERT_TRUE(gain->set_params(Value{{"gain_db", -6.0206}}).has_value());
    const std::vector<float> gains = applied_gains(*gain, c.ramp_samples + 10, c.rate);
    const float target = gains.back();
    EXPECT_NEAR(target, 0.5f, 1e-5f);
    const float step = (target - 1.0f) / static_cast<float>(c.ramp_samples);
    // Sample n has already taken n + 1 steps, so the ramp reaches the target at index ramp_samples
    // - 1, which is checked exactly below.
    for (std::size_t n = 0; n + 1 < c.ramp_samples; ++n) {
      EXPECT_NEAR(gains[n], 1.0f + step * static_cast<float>(n + 1), 1e-5f) << "sample " << n;
    }
    EXPECT_GT(gains[c.ramp_samples - 2], target);
    for (std::size_t n = c.ramp_samples - 1; n < gains.size(); ++n) EXPECT_EQ(gains[n], target);
  }
}

TEST(GainTest, RampContinuesAcrossBlocks) {
  auto whole = make_gain();
  auto split = make_gain();
  for (Effect* gain : {whole.get(), split.get()}) {
    applied_gains(*gain, 1, 48000);
    ASSERT_TRUE(gain->set_param("gain_db", 12.0f));
  }
  const std::vector<float> want = applied_gains(*whole, 300, 48000);
  std::vector<float> got;
  // The lengths add up to 300: the 240-sample ramp is cut at 100 and 101, and an empty block in
  // between must not advance it.
  for (const std::size_t length : {100u, 1u, 0u, 199u}) {
    const std::vector<float> part = applied_gains(*split, length, 48000);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, want);
}

TEST(GainTest, AppliesAtOnceWhileNoRateIsKnown) {
  auto gain = make_gain();
  ASSERT_TRUE(gain->set_params(Value{{"gain_db", 100}}).has_value());
  // The record accepts 100 dB but applies 24 dB, 10^(24/20) = 15.8489. `set_param` refuses such
  // values instead.
  EXPECT_NEAR(applied_gains(*gain, 1, 48000)[0], 15.848932f, 1e-4f);

  // After a reset the stored rate is forgotten again.
  gain->reset();
  ASSERT_TRUE(gain->set_param("gain_db", 0.0f));
  EXPECT_EQ(applied_gains(*gain, 1, 48000)[0], 1.0f);
}

TEST(GainTest, EmptyBlockStoresTheRate) {
  auto gain = make_gain();
  gain->process({}, 48000);
  ASSERT_TRUE(gain->set_param("gain_db", -6.0f));
  // One step of a 240-sample ramp towards 0.501 leaves about 0.998; a jump would give 0.501 at
  // once.
  EXPECT_GT(applied_gains(*gain, 1, 48000)[0], 0.99f);
}

TEST(GainTest, NewRateSnapsToTarget) {
  auto gain = make_gain();
  applied_gains(*gain, 10, 48000);
  ASSERT_TRUE(gain->set_param("gain_db", -6.0206f));
  applied_gains(*gain, 10, 48000);
  // The ramp was 10 samples into its 240 when the rate changed; the rest of it is dropped.
  for (const float g : applied_gains(*gain, 50, 44100)) EXPECT_NEAR(g, 0.5f, 1e-5f);
}

TEST(GainTest, LiveEditsAcceptOnlyFiniteValuesInRange) {
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"gain_db", -40.0f, true},
      {"gain_db", 24.0f, true},
      {"gain_db", 0.0f, true},
      {"gain_db", 30.0f, false},
      {"gain_db", -40.5f, false},
      {"gain_db", -50.0f, false},
      {"gain_db", std::numeric_limits<float>::quiet_NaN(), false},
      {"gain_db", std::numeric_limits<float>::infinity(), false},
      {"gain", 3.0f, false},
      {"mix", 0.5f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
    auto gain = make_gain();
    ASSERT_TRUE(gain->set_param("gain_db", 6.0f));
    EXPECT_EQ(gain->set_param(c.key, c.value), c.accepted);
    // A refused edit must leave the earlier 6 dB in place.
    const Value want{{"gain_db", c.accepted ? c.value : 6.0f}};
    EXPECT_EQ(gain->params(), want);
  }
}

TEST(GainTest, SameGainKeepsTheRunningRamp) {
  auto gain = make_gain();
  applied_gains(*gain, 1, 48000);
  ASSERT_TRUE(gain->set_param("gain_db", -6.0206f));
  const std::vector<float> first = applied_gains(*gain, 100, 48000);
  ASSERT_TRUE(gain->set_param("gain_db", -6.0206f));
  const std::vector<float> rest = applied_gains(*gain, 140, 48000);
  EXPECT_LT(rest.front(), first.back());
  EXPECT_NEAR(rest.back(), 0.5f, 1e-5f);
  // 100 + 140 samples finish the first ramp exactly at the last one. A ramp restarted by the
  // repeated value would be near 0.62 there.
  EXPECT_GT(rest[138], rest.back());
}

}  // namespace
}  // namespace kivo::dsp::gain_test
