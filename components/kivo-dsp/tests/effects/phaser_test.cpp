#include "effects/phaser/phaser.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::phaser_test {
namespace {

using base::json::Value;
using testing::run;
using testing::sine;

constexpr std::uint32_t kRate = 48000;

std::unique_ptr<Phaser> make_phaser(const Value& params) {
  auto phaser = std::make_unique<Phaser>();
  EXPECT_TRUE(phaser->set_params(params).has_value());
  return phaser;
}

// The largest |a + b| over the second half of two signals of equal length.
float largest_sum_in_second_half(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0.0f;
  for (std::size_t n = a.size() / 2; n < a.size(); ++n) largest = std::max(largest, std::fabs(a[n] + b[n]));
  return largest;
}

// Each all-pass stage turns a tone at the break frequency by a quarter cycle, so two stages invert
// it: with only the chain's output (mix 1) and no feedback, a tone at the sweep frequency comes
// out as its negative once the stages have settled. The LFO is parked at a phase by one sample at
// a chosen rate, then stopped (rate 0).
TEST(PhaserTest, SweepFrequencyFollowsTheLfoFrom300To3000Hz) {
  const struct {
    const char* name;
    const char* shape;
    float depth;
    float parked_phase;  // cycles
    float want_hz;
  } cases[] = {
      {"sine at its middle, depth 0", "sine", 0.0f, 0.0f, 300.0f},
      {"sine at its top, depth 0", "sine", 0.0f, 0.25f, 300.0f},
      {"sine at its middle", "sine", 1.0f, 0.0f, 1650.0f},
      {"sine at its top", "sine", 1.0f, 0.25f, 3000.0f},
      {"sine at its bottom", "sine", 1.0f, 0.75f, 300.0f},
      {"sine at its top, depth 2 acts as 1", "sine", 2.0f, 0.25f, 3000.0f},
      {"sine at its top, half depth", "sine", 0.5f, 0.25f, 1650.0f},
      {"triangle at its start", "triangle", 1.0f, 0.0f, 300.0f},
      {"triangle at its middle", "triangle", 1.0f, 0.5f, 3000.0f},
      {"triangle a quarter in", "triangle", 1.0f, 0.25f, 1650.0f},
      {"triangle a quarter back", "triangle", 1.0f, -0.25f, 1650.0f},
      {"triangle at its middle, backwards", "triangle", 1.0f, -0.5f, 3000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phaser = make_phaser(Value{{"rate", c.parked_phase * static_cast<float>(kRate)}, {"depth", c.depth},
                                      {"feedback", 0}, {"mix", 1}, {"stages", 2}, {"lfo_shape", c.shape}});
    run(*phaser, std::vector<float>(1));
    Value stopped = phaser->params();
    stopped["rate"] = 0;
    ASSERT_TRUE(phaser->set_params(stopped).has_value());
    const std::vector<float> tone = sine(9600, 0.5f, c.want_hz, kRate);
    EXPECT_LT(largest_sum_in_second_half(run(*phaser, tone), tone), 2e-3f);
  }
}

// Four stages turn the break-frequency tone by a whole cycle; stage counts outside 2..8 act as the
// nearest of them (0 and 1 as 2, 12 as 8).
TEST(PhaserTest, StagesRunFromTwoToEight) {
  const struct {
    std::uint32_t stages;
    std::uint32_t acts_as;
  } cases[] = {{0, 2}, {1, 2}, {12, 8}};
  const std::vector<float> noise = testing::seeded_noise(4800, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stages);
    const Value params{{"rate", 2}, {"depth", 0.8}, {"feedback", 0.4}, {"mix", 0.5}};
    Value stored = params;
    stored["stages"] = c.stages;
    Value acts_as = params;
    acts_as["stages"] = c.acts_as;
    auto phaser = make_phaser(stored);
    auto reference = make_phaser(acts_as);
    EXPECT_EQ(run(*phaser, noise), run(*reference, noise));
    EXPECT_EQ(phaser->params().at("stages"), Value(c.stages));
  }

  auto four = make_phaser(Value{{"rate", 0}, {"depth", 0}, {"feedback", 0}, {"mix", 1}, {"stages", 4}});
  const std::vector<float> tone = sine(9600, 0.5f, 300.0f, kRate);
  const std::vector<float> output = run(*four, tone);
  std::vector<float> negated(tone.size());
  std::transform(tone.begin(), tone.end(), negated.begin(), [](float x) { return -x; });
  EXPECT_LT(largest_sum_in_second_half(output, negated), 2e-3f);
}

TEST(PhaserTest, FeedbackActsWithinMinusToPlus095) {
  const struct {
    float stored;
    float acts_as;
  } cases[] = {{1.0f, 0.95f}, {-1.0f, -0.95f}, {40.0f, 0.95f}};
  const std::vector<float> noise = testing::seeded_noise(4800, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto phaser = make_phaser(Value{{"rate", 1}, {"depth", 0.7}, {"feedback", c.stored}, {"mix", 0.5}});
    auto reference = make_phaser(Value{{"rate", 1}, {"depth", 0.7}, {"feedback", c.acts_as}, {"mix", 0.5}});
    EXPECT_EQ(run(*phaser, noise), run(*reference, noise));
  }
}

// Without feedback the chain alone (mix 1) only shifts phase: a tone keeps its level.
TEST(PhaserTest, ChainAloneKeepsTheLevel) {
  auto phaser = make_phaser(Value{{"rate", 3}, {"depth", 1}, {"feedback", 0}, {"mix", 1}, {"stages", 8}});
  const std::vector<float> tone = sine(48000, 0.5f, 1000.0f, kRate);
  const std::vector<float> output = run(*phaser, tone);
  float peak = 0.0f;
  for (std::size_t n = 4800; n < output.size(); ++n) peak = std::max(peak, std::fabs(output[n]));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// Sample-and-hold draws 0xABCD1234's xorshift values 0.22255 and 0.17797 at the first samples of
// the first two LFO cycles (1024 samples each at 46.875 Hz, an increment of exactly 2^-10) and
// holds the sweep in between: 300 + 2700 x value Hz.
TEST(PhaserTest, SampleAndHoldHoldsEachDrawForOneCycle) {
  const struct {
    std::size_t cycle;
    float want_hz;
  } cases[] = {{0, 900.8952f}, {1, 780.5168f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    auto phaser = make_phaser(Value{{"rate", 46.875}, {"depth", 1}, {"feedback", 0}, {"mix", 1}, {"stages", 2},
                                      {"lfo_shape", "samplehold"}});
    run(*phaser, std::vector<float>(1024 * c.cycle));
    const std::vector<float> tone = sine(1024, 0.5f, c.want_hz, kRate);
    EXPECT_LT(largest_sum_in_second_half(run(*phaser, tone), tone), 2e-3f);
  }
}

}  // namespace
}  // namespace kivo::dsp::phaser_test
