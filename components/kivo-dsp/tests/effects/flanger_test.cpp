#include "effects/flanger/flanger.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::flanger_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;

std::unique_ptr<Flanger> make_flanger(const Value& params) {
  auto flanger = std::make_unique<Flanger>();
  EXPECT_TRUE(flanger->set_params(params).has_value());
  return flanger;
}

// The LFO stopped at phase 0 (rate 0) sits half-way up its sweep: 2 + depth x W / 2 samples, W
// being delay_ms in samples less 2, held within the line (1022 samples at creation, rate / 40 + 2
// once the line has been laid out for a rate: 1104 at 44100 Hz, 1202 at 48000 Hz). The copy alone
// (mix 1, no feedback) is the input that late.
TEST(FlangerTest, SweepRunsFromTwoSamplesUpToTheDelayWithinTheLine) {
  const struct {
    const char* name;
    float delay_ms;
    float depth;
    std::vector<std::uint32_t> rates;  // blocks before the impulse
    std::size_t want_delay;
  } cases[] = {
      {"10 ms", 10.0f, 1.0f, {}, 241},
      {"depth 2 acts as 1", 10.0f, 2.0f, {}, 241},
      {"depth 0 holds 2 samples", 10.0f, 0.0f, {}, 2},
      {"negative depth acts as 0", 10.0f, -1.0f, {}, 2},
      {"delay 0 holds 2 samples", 0.0f, 1.0f, {}, 2},
      {"delay under 2 samples", 0.03f, 1.0f, {}, 2},
      {"100 ms held at the creation line", 100.0f, 1.0f, {}, 512},
      {"100 ms held at a line laid out at 44100 Hz", 100.0f, 1.0f, {44100}, 553},
      {"100 ms held at a line laid out again at 48000 Hz", 100.0f, 1.0f, {44100, 48000}, 602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flanger = make_flanger(
        Value{{"rate", 0}, {"depth", c.depth}, {"feedback", 0}, {"delay_ms", c.delay_ms}, {"mix", 1}});
    std::uint32_t rate = kRate;
    for (const std::uint32_t r : c.rates) {
      rate = r;
      run(*flanger, std::vector<float>(16), rate);
    }
    flanger->reset();
    const std::vector<float> output = run(*flanger, impulse(1300), rate);
    for (std::size_t n = 0; n < output.size(); ++n) {
      ASSERT_EQ(output[n], n == c.want_delay ? 1.0f : 0.0f) << n;
    }
  }
}

// A fixed delay of 2 samples (delay_ms 0): each pass through the line multiplies the copy by the
// feedback gain, held within -0.95..0.95.
TEST(FlangerTest, FeedbackRepeatsTheCopyWithItsSign) {
  const struct {
    float feedback;
    std::vector<float> want;  // output samples 0..8
  } cases[] = {
      {0.5f, {0, 0, 1, 0, 0.5f, 0, 0.25f, 0, 0.125f}},
      {-0.5f, {0, 0, 1, 0, -0.5f, 0, 0.25f, 0, -0.125f}},
      {1.2f, {0, 0, 1, 0, 0.95f, 0, 0.9025f, 0, 0.857375f}},
      {-3.0f, {0, 0, 1, 0, -0.95f, 0, 0.9025f, 0, -0.857375f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feedback);
    auto flanger = make_flanger(
        Value{{"rate", 0.5}, {"depth", 1}, {"feedback", c.feedback}, {"delay_ms", 0}, {"mix", 1}});
    const std::vector<float> output = run(*flanger, impulse(c.want.size()));
    for (std::size_t n = 0; n < c.want.size(); ++n) EXPECT_NEAR(output[n], c.want[n], 1e-6f) << n;
    EXPECT_EQ(flanger->params().at("feedback"), Value(c.feedback));
  }
}

TEST(FlangerTest, MixBlendsCopyAndDryWithoutLimit) {
  const struct {
    float mix;
    float want_dry;  // output at the impulse
    float want_copy;  // output 2 samples later
  } cases[] = {{0.0f, 1.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {1.0f, 0.0f, 1.0f}, {1.5f, -0.5f, 1.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mix);
    auto flanger = make_flanger(Value{{"rate", 1}, {"depth", 1}, {"feedback", 0}, {"delay_ms", 0}, {"mix", c.mix}});
    const std::vector<float> output = run(*flanger, impulse(4));
    EXPECT_EQ(output[0], c.want_dry);
    EXPECT_EQ(output[2], c.want_copy);
  }
}

// At 1 Hz the sweep is a sine: the copy's delay runs from 2 samples at the LFO's bottom (three
// quarters of a cycle) to 2 + W at its top (a quarter cycle), here 2 + 478 samples.
TEST(FlangerTest, LfoSweepsTheDelayOverOneCycle) {
  auto flanger = make_flanger(Value{{"rate", 1}, {"depth", 1}, {"feedback", 0}, {"delay_ms", 10}, {"mix", 1}});
  // A ramp makes the delay readable: output = n - delay while the line holds the ramp.
  std::vector<float> ramp(48000);
  for (std::size_t n = 0; n < ramp.size(); ++n) ramp[n] = static_cast<float>(n) / 1024.0f;
  const std::vector<float> output = run(*flanger, ramp);
  const auto delay_at = [&](std::size_t n) { return (ramp[n] - output[n]) * 1024.0f; };
  EXPECT_NEAR(delay_at(12000), 480.0f, 0.05f);
  EXPECT_NEAR(delay_at(24000), 241.0f, 2.0f);  // mid-slope: the f32 phase has drifted a little
  EXPECT_NEAR(delay_at(36000), 2.0f, 0.05f);
}

}  // namespace
}  // namespace kivo::dsp::flanger_test
