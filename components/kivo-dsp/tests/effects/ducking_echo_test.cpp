#include "effects/ducking_echo/ducking_echo.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::ducking_echo_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;

std::unique_ptr<DuckingEcho> make_echo(const Value& overrides) {
  Value params = DuckingEcho().params();
  params.update(overrides);
  auto echo = std::make_unique<DuckingEcho>();
  EXPECT_TRUE(echo->set_params(params).has_value());
  return echo;
}

// A level held for `loud` samples, then silence.
std::vector<float> held_level(float level, std::size_t loud, std::size_t length) {
  std::vector<float> samples(length, 0.0f);
  std::fill_n(samples.begin(), loud, level);
  return samples;
}

// The echo one sample late (delay_ms 0) without feedback: out = in + duck gain x echo_level x the
// previous input. The gain is 1 while the follower is at most the threshold, and
// 1 - (1 - threshold / envelope) x duck_amount above it, no lower than 1 - 0.75 x duck_amount.
TEST(DuckingEchoTest, EchoStepsBackWhileTheInputIsAboveTheThreshold) {
  // Threshold 0.5 (-6.0206 dB), full ducking.
  const auto at_half = [](std::initializer_list<std::pair<const char*, float>> more) {
    Value params{{"duck_threshold_db", -6.0206}, {"duck_amount", 1}};
    for (const auto& [key, value] : more) params[key] = value;
    return params;
  };
  const struct {
    const char* name;
    Value params;
    float level;
    std::size_t loud;    // samples of level, then silence
    std::size_t sample;  // the output sample checked
    float want;
  } cases[] = {
      {"quiet input keeps the whole echo", Value::object(), 0.01f, 4800, 4799, 0.016f},
      {"loud input: deepest cut", Value::object(), 0.5f, 4800, 4799, 0.5f + 0.4f * 0.6f * 0.5f},
      {"duck_amount 0 turns ducking off", Value{{"duck_amount", 0}}, 0.5f, 4800, 4799, 0.8f},
      {"twice the threshold", Value{{"duck_threshold_db", -6.0206}}, 1.0f, 4800, 4799, 1.0f + 0.6f * 0.6f},
      {"attack 0 jumps to the input level", at_half({{"duck_attack_ms", 0}}), 1.0f, 4800, 1, 1.3f},
      {"attack 5 ms rises slowly", at_half({}), 1.0f, 4800, 1, 1.6f},
      {"negative attack acts as 0", at_half({{"duck_attack_ms", -5}}), 1.0f, 4800, 1, 1.3f},
      {"release 0 falls at once", at_half({{"duck_attack_ms", 0}, {"duck_release_ms", 0}}), 1.0f, 100, 100, 0.6f},
      {"release 150 ms falls slowly", at_half({{"duck_attack_ms", 0}}), 1.0f, 100, 100, 0.3f},
      {"negative release acts as 0", at_half({{"duck_attack_ms", 0}, {"duck_release_ms", -1}}), 1.0f, 100, 100, 0.6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value params{{"delay_ms", 0}, {"feedback", 0}};
    params.update(c.params);
    auto echo = make_echo(params);
    const std::vector<float> output = run(*echo, held_level(c.level, c.loud, 4800));
    EXPECT_NEAR(output[c.sample], c.want, 1e-3f);
    for (const float sample : output) ASSERT_TRUE(std::isfinite(sample));
  }
}

// The tap is delay_ms x rate / 1000 samples late, at least 1, at most the line's length - 1: 96000
// samples at creation, 2 x rate + 4 once laid out for a rate, within room laid out at creation for
// the highest rate: no rate change allocates.
TEST(DuckingEchoTest, TapLiesWithinTheLineAndNoRateChangeAllocates) {
  const struct {
    const char* name;
    float delay_ms;
    std::uint32_t rate;
    std::size_t want_tap;
  } steps[] = {
      {"350 ms", 350.0f, kRate, 16800},
      {"0 ms is one sample", 0.0f, kRate, 1},
      {"creation line", 2000.0f, kRate, 95999},
      {"44100 Hz needs less", 5000.0f, 44100, 88203},
      {"2000 ms at 44100 Hz", 2000.0f, 44100, 88200},
      {"48000 Hz again needs four more", 5000.0f, kRate, 96003},
      {"2000 ms fits the longer line", 2000.0f, kRate, 96000},
      {"8000 Hz", 5000.0f, 8000, 16003},
      {"48000 Hz fits", 5000.0f, kRate, 96003},
  };
  auto echo = make_echo(Value{{"feedback", 0}, {"echo_level", 1}, {"duck_amount", 0}});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(echo->set_params(Value::array({step.delay_ms, 0, 1, 0, -30, 5, 150})).has_value());
    {
      std::vector<float> block(1, 0.0f);
      testing::AllocationCounter counter;
      echo->process(block, step.rate);
      EXPECT_EQ(counter.count(), 0u);
    }
    echo->reset();
    std::vector<float> input(step.want_tap + 2, 0.0f);
    input[0] = 1.0f;
    const std::vector<float> output = run(*echo, input, step.rate);
    EXPECT_EQ(output[0], 1.0f);
    for (std::size_t n = 1; n < output.size(); ++n) {
      ASSERT_EQ(output[n], n == step.want_tap ? 1.0f : 0.0f) << n;
    }
  }
}

// Repeats pass the fixed 3 kHz low-pass (coefficient 0.28197 at 48000 Hz), the echo heard does not.
TEST(DuckingEchoTest, FeedbackRepeatsGetDarker) {
  const struct {
    const char* name;
    float feedback;
    float want_second;  // the second echo's first sample
  } cases[] = {
      {"feedback 0.5", 0.5f, 0.5f * 0.28197f},
      {"feedback 0.95 acts as 0.9", 0.95f, 0.9f * 0.28197f},
      {"negative feedback acts as 0", -0.5f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = make_echo(
        Value{{"delay_ms", 2.5}, {"feedback", c.feedback}, {"echo_level", 1}, {"duck_amount", 0}});
    std::vector<float> input(400, 0.0f);
    input[0] = 1.0f;
    const std::vector<float> output = run(*echo, input);
    EXPECT_EQ(output[120], 1.0f);
    EXPECT_NEAR(output[240], c.want_second, 1e-5f);
    EXPECT_EQ(echo->params().at("feedback"), Value(c.feedback));
  }
}

TEST(DuckingEchoTest, RefusesEveryLiveEdit) {
  DuckingEcho echo;
  EXPECT_TRUE(echo.param_descriptors().empty());
  for (const char* key : {"delay_ms", "feedback", "echo_level", "duck_amount", "duck_threshold_db",
                          "duck_attack_ms", "duck_release_ms", "mix"}) {
    EXPECT_FALSE(echo.set_param(key, 0.1f)) << key;
  }
}

}  // namespace
}  // namespace kivo::dsp::ducking_echo_test
