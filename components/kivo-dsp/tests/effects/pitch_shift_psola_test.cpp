/*
 * Tests the PSOLA pitch shifter alone: its parameter record, its latency at several rates, and how
 * it behaves where there is no pitch to shift or the input is unusable. Most audio tests compare
 * the output with the input moved by kLatency, and demand equality because the dry path is a pure
 * delay. Effects keep rate and history between calls, and two tests rely on that by feeding one
 * effect several rates in turn.
 */
#include "effects/pitch_shift_psola/pitch_shift_psola.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::pitch_shift_psola_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLatency = 2404;

// `samples` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& samples, std::uint32_t rate = kRate) {
  return testing::run_in_blocks(effect, samples, 480, rate);
}

TEST(PsolaPitchTest, ReadsChecksAndWritesItsRecord) {
  // Range errors in either field share this text; wrong types are reported separately. The case of
  // -1e39 is a valid JSON number too large for f32, and it ends here as well, not as a type error.
  constexpr const char* kRefused = "PSOLA pitch must be between -12 and 12 semitones, mix between 0 and 1";
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"empty object takes the defaults", Value::object(), "", Value{{"semitones", 0.0}, {"mix", 1.0}}},
      {"range bounds", Value::array({12, 0}), "", Value{{"semitones", 12.0}, {"mix", 0.0}}},
      {"mix alone", Value{{"mix", 0.25}}, "", Value{{"semitones", 0.0}, {"mix", 0.25}}},
      {"semitones above range", Value{{"semitones", 12.5}}, kRefused, Value()},
      {"semitones below range", Value{{"semitones", -13}}, kRefused, Value()},
      {"mix below range", Value{{"mix", -0.01}}, kRefused, Value()},
      {"infinite semitones", Value{{"semitones", -1e39}}, kRefused, Value()},
      {"boolean field", Value{{"mix", false}}, "invalid type: boolean `false`, expected f32", Value()},
      {"not a record", Value(nullptr), "invalid type: null, expected struct PsolaPitchParams", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PsolaPitch effect;
    // Neither value is a default, so the case with mix alone proves that a missing field goes back
    // to its default (semitones 0) and does not keep the earlier -2.
    ASSERT_TRUE(effect.set_params(Value{{"semitones", -2}, {"mix", 0.5}}).has_value());
    testing::expect_set_params(effect, c.input, c.want_error, c.want_params);
  }
}

// Each row equals rate / 20 + 4, for example 44100 / 20 + 4 = 2209. One effect goes through all
// the rates, so each empty block must replace the latency of the rate before it.
TEST(PsolaPitchTest, LatencyFollowsTheLongestPeriodOfTheRate) {
  const struct {
    std::uint32_t rate;
    std::uint64_t want_latency;
  } cases[] = {{48000, 2404}, {44100, 2209}, {16000, 804}, {8000, 404}, {192000, 9604}};
  PsolaPitch effect;
  EXPECT_EQ(effect.latency_samples(), kLatency);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    effect.process({}, c.rate);
    EXPECT_EQ(effect.latency_samples(), c.want_latency);
  }
}

// The refused blocks carry loud noise, so if a single sample of it entered the history, the tail
// would no longer match the uninterrupted run. The rates sit just outside 8000 to 192000, plus
// zero.
TEST(PsolaPitchTest, RateOutsideTheRangeSilencesTheBlockAndKeepsTheState) {
  const std::vector<float> input = testing::sine(9600, 0.5f, 200.0f, kRate);
  const std::vector<float> loud = testing::seeded_noise(480, 0.5f);
  PsolaPitch reference;
  ASSERT_TRUE(reference.set_params(Value{{"semitones", 5}}).has_value());
  PsolaPitch interrupted;
  ASSERT_TRUE(interrupted.set_params(Value{{"semitones", 5}}).has_value());
  const std::vector<float> want = run(reference, input);

  // 4800 samples are ten whole blocks, so both runs cut the input at the same places.
  const std::vector<float> head(input.begin(), input.begin() + 4800);
  const std::vector<float> tail(input.begin() + 4800, input.end());
  std::vector<float> got = run(interrupted, head);
  for (const std::uint32_t rate : {7999u, 192001u, 0u}) {
    SCOPED_TRACE(rate);
    std::vector<float> block = loud;
    interrupted.process(block, rate);
    for (const float sample : block) ASSERT_EQ(sample, 0.0f);
    // A refused rate is not taken on either: the latency stays that of 48000 Hz.
    EXPECT_EQ(interrupted.latency_samples(), kLatency);
  }
  const std::vector<float> rest = run(interrupted, tail);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
}

// A shift of 0.0099 semitones counts as none, so the samples must come back unchanged, not merely
// close.
TEST(PsolaPitchTest, NoShiftDelaysTheInputExactly) {
  PsolaPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 0.0099}, {"mix", 1}}).has_value());
  const std::vector<float> input = testing::sine(9600, 0.5f, 150.0f, kRate);
  const std::vector<float> output = run(effect, input);
  for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
}

TEST(PsolaPitchTest, UnvoicedInputFallsBackToTheDelayedDryVoice) {
  // Voiced, then noise: within 20 ms of the voice ending the voicing level is 0 and the output is
  // the input delayed by the latency, exactly.
  std::vector<float> input = testing::sine(9600, 0.5f, 200.0f, kRate);
  const std::vector<float> noise = testing::seeded_noise(19200, 0.3f);
  input.insert(input.end(), noise.begin(), noise.end());
  PsolaPitch effect;
  ASSERT_TRUE(effect.set_params(Value{{"semitones", 7}}).has_value());
  const std::vector<float> output = run(effect, input);
  // Counts how many of the 9600 voiced samples differ from the delayed input. Without this check,
  // an effect that never shifted anything would pass the equality test below.
  std::size_t shifted = 0;
  for (std::size_t n = kLatency; n < 9600 + kLatency; ++n) shifted += output[n] != input[n - kLatency];
  EXPECT_GT(shifted, 4000u);
  // 9600 + 2404 + 960 + 960 = 13924, which leaves more than 14000 samples of noise to compare.
  const std::size_t settled = 9600 + kLatency + 960 + 2 * 480;  // 20 ms release, two analysis hops
  for (std::size_t n = settled; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]) << n;
}

// A constant has no period to find. Equality with the level also rules out NaN, which equals
// nothing.
TEST(PsolaPitchTest, FlatAndSilentInputGiveFiniteDryOutput) {
  for (const float level : {0.0f, 0.25f}) {
    SCOPED_TRACE(level);
    PsolaPitch effect;
    ASSERT_TRUE(effect.set_params(Value{{"semitones", -12}}).has_value());
    const std::vector<float> output = run(effect, testing::constant(9600, level));
    for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], level);
  }
}

// An infinite sample right beside a waveform peak leaves the peak's parabola undefined; the grains
// must still land at finite positions, so only the few output samples that read the infinite
// input itself turn non-finite, and the effect plays on cleanly after it.
TEST(PsolaPitchTest, InfiniteSampleSpoilsOnlyTheSamplesThatReadIt) {
  // Crests lie at 60 + 240k, so 12060 is one and 12059 and 12061 are its neighbours. The others
  // are a zero crossing (12000), a point on the falling slope (12090) and a trough (12180).
  for (const std::size_t position : {12000, 12059, 12060, 12061, 12090, 12180}) {
    SCOPED_TRACE(position);
    PsolaPitch effect;
    ASSERT_TRUE(effect.set_params(Value{{"semitones", 5}, {"mix", 1}}).has_value());
    std::vector<float> input = testing::sine(48000, 0.5f, 200.0f, kRate);  // a crest every 240 samples from 60
    input[position] = -std::numeric_limits<float>::infinity();
    const std::vector<float> output = run(effect, input);
    std::size_t non_finite = 0;
    for (const float sample : output) non_finite += std::isfinite(sample) ? 0 : 1;
    EXPECT_LE(non_finite, 8u);
    // The count above would still allow a late stray value; this demands that nothing non-finite
    // is left in the state two latencies after the bad sample.
    for (std::size_t n = position + 2 * kLatency; n < output.size(); ++n) ASSERT_TRUE(std::isfinite(output[n])) << n;
  }
}

}  // namespace
}  // namespace kivo::dsp::pitch_shift_psola_test
