/*
 * Tests the granular pitch shifter alone: its parameter record, its reported latency, and its
 * exact output for unshifted and silent input. Each case builds a fresh effect, since settings,
 * rate and history stay in it between calls. Settings go in first; the audio tests then run
 * 480-sample blocks and compare samples for equality, without tolerance.
 */
#include "effects/pitch_shift_g/pitch_shift_g.h"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::pitch_shift_g_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;

// `samples` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& samples, std::uint32_t rate = kRate) {
  // 480 samples are 10 ms only at kRate; another rate keeps the sample count, not the duration.
  return testing::run_in_blocks(effect, samples, 480, rate);
}

// A record of the wrong form is refused with a message about that form, while a well-formed one
// with a value out of range gets the one kRefused text, whichever field is at fault.
TEST(GranularPitchTest, ReadsChecksAndWritesItsRecord) {
  constexpr const char* kRefused = "Invalid granular pitch, grain duration, crossfade or mix";
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"semitones alone takes the other defaults", Value{{"semitones", -5}}, "",
       Value{{"semitones", -5.0}, {"grain_ms", 100.0}, {"crossfade_ms", 50.0}, {"mix", 1.0}}},
      {"range bounds", Value::array({24, 10, 200, 0}), "",
       Value{{"semitones", 24.0}, {"grain_ms", 10.0}, {"crossfade_ms", 200.0}, {"mix", 0.0}}},
      {"semitones is required", Value{{"grain_ms", 50}}, "missing field `semitones`", Value()},
      {"empty array", Value::array(), "invalid length 0, expected struct GranularPitchParams with 4 elements",
       Value()},
      {"grain too short", Value{{"semitones", 3}, {"grain_ms", 5}}, kRefused, Value()},
      {"grain too long", Value{{"semitones", 3}, {"grain_ms", 200.5}}, kRefused, Value()},
      {"crossfade too long", Value{{"semitones", 3}, {"crossfade_ms", 250}}, kRefused, Value()},
      {"negative crossfade", Value{{"semitones", 3}, {"crossfade_ms", -1}}, kRefused, Value()},
      {"semitones below range", Value{{"semitones", -25}}, kRefused, Value()},
      {"mix above range", Value{{"semitones", 3}, {"mix", 2}}, kRefused, Value()},
      {"map field", Value{{"semitones", Value::object()}}, "invalid type: map, expected f32", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GranularPitch effect;
    // These are not the defaults, so the first case shows that a new record replaces the old one
    // whole: grain_ms reads back as 100, not 60.
    ASSERT_TRUE(effect.set_params(Value{{"semitones", 2}, {"grain_ms", 60}}).has_value());
    testing::expect_set_params(effect, c.input, c.want_error, c.want_params);
  }
}

// The longer of the grain and the reach of the shift decides. With a 10 ms grain (480 samples), 24
// semitones is a ratio of 4 and needs 144 + 3 x 240 + 3 = 867; 12 semitones would need only 387,
// so the grain's 480 stands.
TEST(GranularPitchTest, LatencyIsTheRoundedBaseDelay) {
  const struct {
    Value params;
    std::uint32_t rate;
    std::uint64_t want_latency;
  } cases[] = {
      {Value{{"semitones", 0}}, 48000, 4800},
      {Value{{"semitones", 24}, {"grain_ms", 200}}, 48000, 14547},  // 144 + 3 x 4800 + 3
      {Value{{"semitones", 12}, {"grain_ms", 10}}, 48000, 480},     // the grain itself is longer
      {Value{{"semitones", 24}, {"grain_ms", 10}}, 48000, 867},     // 144 + 3 x 240 + 3
      {Value{{"semitones", 0}}, 44100, 4410},
      {Value{{"semitones", -12}, {"grain_ms", 10}}, 16000, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    GranularPitch effect;
    ASSERT_TRUE(effect.set_params(c.params).has_value());
    // An empty block is enough to make the effect take on the rate.
    effect.process({}, c.rate);
    EXPECT_EQ(effect.latency_samples(), c.want_latency);
  }
}

TEST(GranularPitchTest, NoShiftDelaysTheInputByTheLatencyExactly) {
  const struct {
    Value params;
    std::size_t delay;
  } cases[] = {
      {Value{{"semitones", 0}, {"mix", 0.4}}, 4800},
      {Value{{"semitones", 0.0099}, {"grain_ms", 30}}, 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    GranularPitch effect;
    ASSERT_TRUE(effect.set_params(c.params).has_value());
    // Read before any block, so a fresh effect must already report its latency for 48000 Hz.
    ASSERT_EQ(effect.latency_samples(), c.delay);
    const std::vector<float> input = testing::seeded_noise(12000, 0.5f);
    const std::vector<float> output = run(effect, input);
    for (std::size_t n = 0; n < c.delay; ++n) ASSERT_EQ(output[n], 0.0f);
    for (std::size_t n = c.delay; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - c.delay]);
  }
}

// 20000 samples run far past the 4800 of latency, so more than the initial delay is checked.
TEST(GranularPitchTest, SilenceStaysSilent) {
  GranularPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 7}}).has_value());
  for (const float sample : run(effect, testing::constant(20000, 0.0f))) ASSERT_EQ(sample, 0.0f);
}

}  // namespace
}  // namespace kivo::dsp::pitch_shift_g_test
