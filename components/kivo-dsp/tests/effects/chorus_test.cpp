#include "effects/chorus/chorus.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::chorus_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;

std::unique_ptr<Chorus> make_chorus(const Value& params) {
  auto chorus = std::make_unique<Chorus>();
  EXPECT_TRUE(chorus->set_params(params).has_value());
  return chorus;
}

// The output sample indices that are not zero, with their values.
std::vector<std::pair<std::size_t, float>> nonzero(const std::vector<float>& samples) {
  std::vector<std::pair<std::size_t, float>> found;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    if (std::fabs(samples[n]) > 1e-6f) found.emplace_back(n, samples[n]);
  }
  return found;
}

// With no sweep, no feedback and only the wet signal, an impulse comes out once per voice, at the
// voice's centre delay: between delay_min_ms and delay_max_ms in proportion to spread.
TEST(ChorusTest, VoicesSitBetweenTheShortestAndLongestDelay) {
  using Echoes = std::vector<std::pair<std::size_t, float>>;
  const struct {
    const char* name;
    Value params;
    Echoes want;
  } cases[] = {
      {"one voice sits in the middle", Value{{"voices", 1}, {"spread", 1}}, Echoes{{720, 1.0f}}},
      {"zero voices act as one", Value{{"voices", 0}, {"spread", 1}}, Echoes{{720, 1.0f}}},
      {"two voices at both ends", Value{{"voices", 2}, {"spread", 1}}, Echoes{{480, 0.5f}, {960, 0.5f}}},
      {"three voices evenly", Value{{"voices", 3}, {"spread", 1}},
       Echoes{{480, 1.0f / 3}, {720, 1.0f / 3}, {960, 1.0f / 3}}},
      {"half spread", Value{{"voices", 2}, {"spread", 0.5}}, Echoes{{600, 0.5f}, {840, 0.5f}}},
      {"no spread stacks every voice", Value{{"voices", 4}, {"spread", 0}}, Echoes{{720, 1.0f}}},
      {"spread above 1 acts as 1", Value{{"voices", 2}, {"spread", 3}}, Echoes{{480, 0.5f}, {960, 0.5f}}},
      {"shortest delay at least 1 ms", Value{{"voices", 2}, {"spread", 1}, {"delay_min_ms", 0}, {"delay_max_ms", 2}},
       Echoes{{48, 0.5f}, {96, 0.5f}}},
      {"longest delay at most 95 ms", Value{{"voices", 2}, {"spread", 1}, {"delay_min_ms", 80}, {"delay_max_ms", 200}},
       Echoes{{3840, 0.5f}, {4560, 0.5f}}},
      {"shortest delay at most 80 ms", Value{{"voices", 2}, {"spread", 1}, {"delay_min_ms", 90}, {"delay_max_ms", 95}},
       Echoes{{3840, 0.5f}, {4560, 0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value params{{"rate", 1.5}, {"depth", 0}, {"mix", 1}, {"feedback", 0}};
    params.update(c.params);
    auto chorus = make_chorus(params);
    const auto echoes = nonzero(run(*chorus, impulse(6000)));
    ASSERT_EQ(echoes.size(), c.want.size());
    for (std::size_t i = 0; i < echoes.size(); ++i) {
      EXPECT_EQ(echoes[i].first, c.want[i].first);
      EXPECT_NEAR(echoes[i].second, c.want[i].second, 1e-6f);
    }
  }
}

// Settings that only differ by what the clamps remove give the same sound.
TEST(ChorusTest, OutOfRangeSettingsActAsTheirLimits) {
  const struct {
    const char* name;
    Value stored;
    Value acts_as;
  } cases[] = {
      {"20 voices", Value{{"voices", 20}}, Value{{"voices", 8}}},
      {"feedback 0.9", Value{{"feedback", 0.9}}, Value{{"feedback", 0.7}}},
      {"negative feedback", Value{{"feedback", -0.5}}, Value{{"feedback", 0}}},
      {"longest below shortest", Value{{"delay_min_ms", 10}, {"delay_max_ms", 5}},
       Value{{"delay_min_ms", 10}, {"delay_max_ms", 10.1}}},
      {"detune above 25 cents", Value{{"detune_cents", 60}}, Value{{"detune_cents", 25}}},
      {"negative detune", Value{{"detune_cents", -3}}, Value{{"detune_cents", 0}}},
      {"negative spread", Value{{"spread", -1}}, Value{{"spread", 0}}},
  };
  const std::vector<float> input = testing::seeded_noise(9600, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value stored{{"rate", 2}, {"depth", 2}, {"mix", 0.7}, {"voices", 5}};
    Value acts_as = stored;
    stored.update(c.stored);
    acts_as.update(c.acts_as);
    auto chorus = make_chorus(stored);
    auto reference = make_chorus(acts_as);
    EXPECT_EQ(run(*chorus, input), run(*reference, input));
    for (const auto& [key, value] : c.stored.items()) {
      const Value want = value.is_number_float() ? Value(value.get<float>()) : value;
      EXPECT_EQ(chorus->params().at(key), want) << key;
    }
  }
}

// The averaged wet sample of each moment is written back one sample later: one voice at 720
// samples with feedback 0.5 repeats an impulse at 720, 1441 and 2162 samples.
TEST(ChorusTest, FeedbackRecirculatesTheWetSignalOneSampleLater) {
  auto chorus = make_chorus(Value{{"rate", 1}, {"depth", 0}, {"mix", 1}, {"feedback", 0.5}, {"voices", 1}});
  const auto echoes = nonzero(run(*chorus, impulse(2200)));
  const std::vector<std::pair<std::size_t, float>> want{{720, 1.0f}, {1441, 0.5f}, {2162, 0.25f}};
  ASSERT_EQ(echoes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(echoes[i].first, want[i].first);
    EXPECT_NEAR(echoes[i].second, want[i].second, 1e-6f);
  }
}

TEST(ChorusTest, MixBlendsWetAndDryWithoutLimit) {
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  const Value base{{"rate", 1.5}, {"depth", 3}, {"feedback", 0.2}};
  Value wet_only = base;
  wet_only["mix"] = 1;
  auto wet_chorus = make_chorus(wet_only);
  const std::vector<float> wet = run(*wet_chorus, input);
  for (const float mix : {0.0f, 0.25f, 1.5f}) {
    SCOPED_TRACE(mix);
    Value params = base;
    params["mix"] = mix;
    auto chorus = make_chorus(params);
    const std::vector<float> output = run(*chorus, input);
    for (std::size_t n = 0; n < input.size(); ++n) {
      ASSERT_NEAR(output[n], wet[n] * mix + input[n] * (1.0f - mix), 1e-6f) << n;
    }
  }
}

// Three voices with the LFO stopped (rate 0): voice 0 rests at phase 0 and keeps its delay of
// delay_min_ms (10 ms), voices 1 and 2 (phases 1/8 and 2/8) are swept far beyond the line and held
// at its end (length - 3 samples: 4800 at creation, rate x 120 / 1000 + 4 once laid out for a
// rate), or far below 2 samples and held at 2.
TEST(ChorusTest, SweepIsHeldBetweenTwoSamplesAndTheLineEnd) {
  const struct {
    const char* name;
    float depth_ms;
    std::vector<std::uint32_t> rates;  // blocks before the impulse
    std::size_t held_at;
  } cases[] = {
      {"end of the creation line", 1000.0f, {}, 4797},
      {"end of a line laid out at 44100 Hz", 1000.0f, {44100}, 5293},
      {"end of a line laid out again at 48000 Hz", 1000.0f, {44100, 48000}, 5761},
      {"two samples", -1000.0f, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chorus = make_chorus(
        Value{{"rate", 0}, {"depth", c.depth_ms}, {"mix", 1}, {"feedback", 0}, {"voices", 3}, {"spread", 1}});
    std::uint32_t rate = kRate;
    for (const std::uint32_t r : c.rates) {
      rate = r;
      run(*chorus, std::vector<float>(16), rate);
    }
    chorus->reset();
    const std::size_t shortest = rate * 10 / 1000;
    const auto echoes = nonzero(run(*chorus, impulse(6000), rate));
    ASSERT_EQ(echoes.size(), 2u);
    const bool held_first = c.held_at < shortest;
    const auto& held = held_first ? echoes[0] : echoes[1];
    const auto& resting = held_first ? echoes[1] : echoes[0];
    EXPECT_EQ(resting.first, shortest);
    EXPECT_NEAR(resting.second, 1.0f / 3, 1e-6f);
    EXPECT_EQ(held.first, c.held_at);
    EXPECT_NEAR(held.second, 2.0f / 3, 1e-6f);
  }
}

// Voice k's LFO starts k/8 of a cycle in: with the voices stacked and swept by 1 ms, they begin at
// different delays.
TEST(ChorusTest, VoicesStartAtTheirOwnPhases) {
  const Value params{{"rate", 0}, {"depth", 1}, {"mix", 1}, {"feedback", 0}, {"voices", 2}, {"spread", 0}};
  auto chorus = make_chorus(params);
  // Voice 0 at phase 0: 720 samples; voice 1 at phase 1/8: 720 + 48 sin(pi/4) = 753.94 samples.
  const std::vector<float> output = run(*chorus, impulse(1000));
  EXPECT_NEAR(output[720], 0.5f, 1e-6f);
  float around_754 = 0.0f;
  for (std::size_t n = 750; n < 758; ++n) around_754 += output[n];
  EXPECT_NEAR(around_754, 0.5f, 1e-3f);
  EXPECT_GT(std::fabs(output[754]), std::fabs(output[753]));
}

// A new or reset chorus holds its LFOs at their start until the first sound reaches it: behind
// 2048 samples of a shifter's latency it sweeps the voice as one that meets the voice at once
// (the live chain's references reset it there), whatever silence came first.
TEST(ChorusTest, SweepStartsWithTheFirstSound) {
  const Value params{{"rate", 5}, {"depth", 1}, {"mix", 1}, {"feedback", 0.2}, {"voices", 3}};
  const std::vector<float> voice = testing::sine(4800, 0.5f, 311.0f, kRate);
  auto at_once = make_chorus(params);
  const std::vector<float> want = run(*at_once, voice);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "new");
    auto chorus = make_chorus(params);
    if (reset) {
      run(*chorus, voice);
      chorus->reset();
    }
    std::vector<float> input(2048, 0.0f);
    input.insert(input.end(), voice.begin(), voice.end());
    const std::vector<float> got = run(*chorus, input);
    for (std::size_t n = 0; n < 2048; ++n) ASSERT_EQ(got[n], 0.0f) << n;
    for (std::size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(got[2048 + n], want[n], 1e-5f) << n;
  }
}

}  // namespace
}  // namespace kivo::dsp::chorus_test
