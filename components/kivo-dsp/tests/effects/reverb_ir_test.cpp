/*
 * Checks a convolution reverb in two steps: first the synthesised room responses themselves, then
 * the effect that convolves its input with them. synthesize_room_response serves as the reference,
 * so an impulse sent through the effect has to reproduce it one latency later. The remaining tests
 * cover dry and wet timing, the change to a new response, gain at DC, reset, allocation and
 * parameter reading. A response chosen in set_params is taken up during later processing, so tests
 * that count allocations must place their first run with care.
 */
#include <algorithm>
#include <cmath>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/reverb_ir/reverb_ir.h"
#include "effects/reverb_measure.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::reverb_ir_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;
// Delay of the wet signal in samples, the same at each tested rate. Wet sample k is therefore
// found at output[kLatency + k].
constexpr std::size_t kLatency = 2048;

// Names must match exactly: "Hall" gets the fallback room of 48000 samples without spikes. Lengths
// grow with the decay scale up to a limit: the room at 4 reaches 96000, while the hall at 2 stays
// at 96000. For that hall the extra fade over its 2 s base adds 3 * 0.5 / 2 = 0.75 to the rate 3,
// so T60 is 6.9078 / 3.75 = 1.84 s.
TEST(ReverbIrTest, SynthesisedRoomsMatchTheirPresets) {
  // T60 of the envelope exp(-k t) is ln(1000) / k; a decay scale d > 1 fades the base length N by a
  // further exp(-3 (1 - 1/d) t / N).
  const struct {
    const char* name;
    float decay_scale;
    std::size_t length;
    double t60_s;  // 0: too short to measure
    float noise_level;
    std::vector<std::pair<std::size_t, float>> spikes;  // index, height
  } cases[] = {
      {"hall", 1.0f, 96000, 6.9078 / 3.0, 0.15f, {{960, 0.7f}, {2160, 0.5f}, {3455, 0.35f}}},
      {"plate", 1.0f, 57600, 6.9078 / 5.0, 0.18f + 0.06f, {}},
      {"garage", 1.0f, 72000, 6.9078 / 4.0, 0.2f, {{384, 0.9f}, {720, 0.7f}, {1200, 0.6f}, {1680, 0.4f}}},
      {"room", 1.0f, 24000, 6.9078 / 8.0, 0.1f, {{240, 0.8f}, {576, 0.5f}}},
      {"Hall", 1.0f, 48000, 6.9078 / 5.0, 0.15f, {}},
      {"", 1.0f, 48000, 6.9078 / 5.0, 0.15f, {}},
      {"hall", 2.0f, 96000, 6.9078 / (3.0 + 0.75), 0.15f, {{960, 0.7f}, {2160, 0.5f}, {3455, 0.35f}}},
      {"hall", 0.05f, 9600, 0.0, 0.15f, {{960, 0.7f}, {2160, 0.5f}, {3455, 0.35f}}},
      {"room", 4.0f, 96000, 0.0, 0.1f, {{240, 0.8f}, {576, 0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.decay_scale));
    const std::vector<float> response = synthesize_room_response(c.name, c.decay_scale, kRate);
    ASSERT_EQ(response.size(), c.length);
    if (c.t60_s > 0.0) {
      EXPECT_NEAR(testing::reverberation_time_s(response, kRate), c.t60_s, 0.1 * c.t60_s);
      // Decaying noise is diffuse from the first tenth of a second on.
      EXPECT_GT(testing::echo_density(response, 4800, 2400), 0.8);
    }
    // Outside the spikes the response stays within the noise level and carries no DC offset.
    double sum = 0.0;
    double magnitude_sum = 0.0;
    for (std::size_t n = 0; n < response.size(); ++n) {
      sum += response[n];
      magnitude_sum += std::fabs(response[n]);
      // Spike positions are left out of the noise bound because a reflection rises far above it;
      // they get their own check below.
      const bool is_spike = std::any_of(c.spikes.begin(), c.spikes.end(), [&](const auto& s) { return s.first == n; });
      if (!is_spike) {
        ASSERT_LE(std::fabs(response[n]), c.noise_level) << n;
      }
    }
    // The limit is relative, 2 % of the summed magnitudes, so one bound suits rooms of different
    // length and level.
    EXPECT_LT(std::fabs(sum), 0.02 * magnitude_sum);
    for (const auto& [index, height] : c.spikes) {
      // Noise is added to the spike and may be negative, so only a lower bound holds: the hall's
      // first spike must reach 0.7 - 0.15 = 0.55.
      EXPECT_GE(response[index], height - c.noise_level) << index;
    }
  }
}

TEST(ReverbIrTest, LongDecayAddsAFaintTailBeyondTheBaseLength) {
  const std::vector<float> response = synthesize_room_response("room", 4.0f, kRate);
  float tail_peak = 0.0f;
  // Starts at 24000, the room's length at decay scale 1. The lower bound below shows that the
  // added part is more than zero padding, the upper one that it stays faint.
  for (std::size_t n = 24000; n < response.size(); ++n) tail_peak = std::max(tail_peak, std::fabs(response[n]));
  EXPECT_GT(tail_peak, 0.01f);
  EXPECT_LE(tail_peak, 0.05f * 3.0f);
}

TEST(ReverbIrTest, ImpulseComesBackAsTheRoomOneBlockLater) {
  const struct {
    const char* name;
    std::uint32_t rate;
    // The envelope is 1 at the start, so the first sample is the negated noise level. The plate's
    // extra 0.06 of allowed level adds nothing to this sample.
    float first;  // -A: the noise starts at -1
  } cases[] = {{"hall", 48000, -0.15f}, {"plate", 48000, -0.18f}, {"room", 44100, -0.1f}, {"hall", 96000, -0.15f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.rate));
    ReverbIr reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"mix", 1.0}, {"ir_preset", c.name}}).has_value());
    EXPECT_EQ(reverb.latency_samples(), kLatency);
    const std::vector<float> response = synthesize_room_response(c.name, 1.0f, static_cast<float>(c.rate));
    // The input is longer than the response by the latency, so the last response sample still
    // falls inside the output.
    const std::vector<float> output = run(reverb, impulse(response.size() + kLatency), c.rate);
    // Exactly zero, not just small: at mix 1 nothing of the dry impulse may appear ahead of the
    // wet signal.
    for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f) << n;
    EXPECT_NEAR(output[kLatency], c.first, 1e-5f);
    for (std::size_t k = 0; k < response.size(); ++k) ASSERT_NEAR(output[kLatency + k], response[k], 2e-5f) << k;
  }
}

// Milliseconds become samples at 48 per ms: 10 ms is 480, 200 ms would be 9600 but stops at 4799,
// and a negative value acts as 0. The latest wet start is 2048 + 4799 = 6847, well inside the
// 12000 samples run.
TEST(ReverbIrTest, DryShareIsUndelayedAndPredelayShiftsTheWet) {
  const struct {
    double predelay_ms;
    std::size_t predelay_samples;
  } cases[] = {{0.0, 0}, {10.0, 480}, {200.0, 4799}, {-5.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predelay_ms);
    ReverbIr reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"mix", 0.25}, {"ir_preset", "room"}, {"predelay_ms", c.predelay_ms}}).has_value());
    const std::vector<float> output = run(reverb, impulse(12000));
    EXPECT_FLOAT_EQ(output[0], 0.75f);
    const std::size_t first_wet = kLatency + c.predelay_samples;
    for (std::size_t n = 1; n < first_wet; ++n) ASSERT_EQ(output[n], 0.0f) << n;
    // The room's response starts at -0.1, so with mix 0.25 the first wet sample is -0.025.
    EXPECT_NEAR(output[first_wet], 0.25f * -0.1f, 1e-5f);
  }
}

TEST(ReverbIrTest, NewRoomOrDecayRestartsFromSilenceWithoutAllocatingInProcess) {
  const struct {
    const char* name;
    Value params;
    // True when the parameters change the response. The last case spells out the defaults, hall
    // and 1.0, and so must leave the sounding tail alone.
    bool restarts;
  } cases[] = {
      {"other room", Value{{"mix", 1.0}, {"ir_preset", "room"}}, true},
      {"other decay", Value{{"mix", 1.0}, {"decay_scale", 0.5}}, true},
      {"same room and decay", Value{{"mix", 1.0}, {"ir_preset", "hall"}, {"decay_scale", 1.0}}, false},
  };
  const std::vector<float> noise = testing::seeded_noise(9000, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverbIr reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"mix", 1.0}}).has_value());
    run(reverb, noise);
    ASSERT_TRUE(reverb.set_params(c.params).has_value());
    // Silent input one latency long. A restarted convolution has nothing to give in this span,
    // while one that carries on still plays the noise from before.
    std::vector<float> block(kLatency, 0.0f);
    {
      testing::AllocationCounter counter;
      // First call after set_params, so the switch to the new response falls within the counted
      // scope.
      reverb.process(block, kRate);
      EXPECT_EQ(counter.count(), 0u);
    }
    const bool is_silent = std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; });
    EXPECT_EQ(is_silent, c.restarts);
  }
}

TEST(ReverbIrTest, OffsetInTheInputIsNotAmplified) {
  // A microphone's small DC offset must not come back as a large one. The responses sum to what a
  // decaying noise sums to (a gain of some tens at DC; a noise biased to negative values would
  // give about 2400 for the hall).
  for (const char* room : {"hall", "plate", "garage", "room", "other"}) {
    SCOPED_TRACE(room);
    ReverbIr reverb;
    ASSERT_TRUE(reverb.set_params(Value{{"mix", 1.0}, {"ir_preset", room}}).has_value());
    // Three seconds outlast the longest response of two, so the output reaches the full DC gain.
    // The limit 0.4 for an input of 0.01 allows a gain of 40; a gain of 2400 would give 24.
    const std::vector<float> output = run(reverb, testing::constant(3 * kRate, 0.01f));
    float peak = 0.0f;
    for (const float sample : output) peak = std::max(peak, std::fabs(sample));
    EXPECT_LT(peak, 0.4f);
  }
}

TEST(ReverbIrTest, ResetSilencesTheTail) {
  ReverbIr reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"mix", 1.0}, {"predelay_ms", 20}}).has_value());
  run(reverb, testing::seeded_noise(9000, 0.5f));
  reverb.reset();
  // Runs well past the latency plus the 20 ms pre-delay, 2048 + 960 samples, so remnants in either
  // stage would be heard.
  const std::vector<float> output = run(reverb, std::vector<float>(9000, 0.0f));
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

TEST(ReverbIrTest, SteadyProcessingAllocatesNothing) {
  ReverbIr reverb;
  ASSERT_TRUE(reverb.set_params(Value{{"mix", 0.5}, {"predelay_ms", 30}}).has_value());
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  run(reverb, block);  // adopts the response set above
  testing::AllocationCounter counter;
  // 40 calls of 480 samples make 19200, more than nine spans of 2048. The count thus covers calls
  // that complete a convolution block as well as those that only collect input.
  for (int i = 0; i < 40; ++i) reverb.process(block, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ReverbIrTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"mix alone", Value{{"mix", 0.4}}, ""},
      {"array of one", Value::array({0.4}), ""},
      {"empty array", Value::array(), "invalid length 0, expected struct ConvolutionReverbParams with 4 elements"},
      {"five elements", Value::array({0.4, "hall", 1.0, 0.0, 1.0}), "invalid length 5, expected fewer elements in array"},
      {"missing mix", Value{{"ir_preset", "hall"}}, "missing field `mix`"},
      {"number as room", Value{{"mix", 0.4}, {"ir_preset", 5}}, "invalid type: integer `5`, expected a string"},
      {"string as mix", Value{{"mix", "wet"}}, "invalid type: string \"wet\", expected f32"},
      {"not a record", Value(true), "invalid type: boolean `true`, expected struct ConvolutionReverbParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverbIr reverb;
    testing::expect_set_params(reverb, c.value, c.error);
  }
  ReverbIr reverb;
  const Value out_of_range{{"mix", 7.0}, {"ir_preset", "garage"}, {"decay_scale", 9.0}, {"predelay_ms", -3.0}};
  ASSERT_TRUE(reverb.set_params(out_of_range).has_value());
  // The values come back unlimited, even a predelay that acts as 0 in the sound. They are whole
  // numbers, so single precision does not alter them.
  EXPECT_EQ(reverb.params(), out_of_range);
}

}  // namespace
}  // namespace kivo::dsp::reverb_ir_test
