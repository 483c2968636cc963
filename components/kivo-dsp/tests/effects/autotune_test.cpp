/*
 * Drives the pitch corrector with generated sines, noise and a synthetic vowel, and judges the
 * output by its dominant frequency, spectral centroid, level or exact samples. Most tests build an
 * effect from a JSON record, stream a signal through it in short blocks, and skip the latency or a
 * settling stretch before measuring. Exact comparisons cover the dry path, reset and rate changes,
 * where leftover state would show. The parameter reader is tested on its own, including that a
 * rejected record changes nothing.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/autotune/autotune.h"
#include "effects/frequency_measure.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::autotune_test {
namespace {

using testing::dominant_frequency_hz;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;
// Delay from input to output in samples, about 21.3 ms at 48000 Hz. Sample-wise comparisons pair
// output[n] with input[n - kLatency], so they have to start at n = kLatency.
constexpr std::size_t kLatency = 1024;

// `block` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& block, std::uint32_t rate = kRate) {
  // 1024 is not a multiple of 480, so the delay has to carry across block boundaries.
  return testing::run_in_blocks(effect, block, 480, rate);
}

// EXPECT is used because the ASSERT macros need a function returning void. The streamed error() is
// evaluated only when the check fails, so a successful result is not asked for its error.
std::unique_ptr<AutoTune> tuned(const Value& params) {
  auto effect = std::make_unique<AutoTune>();
  const auto applied = effect->set_params(params);
  EXPECT_TRUE(applied.has_value()) << applied.error().message;
  return effect;
}

// Shifts `hz` by a number of semitones relative to `hz` itself, not to A4; negative values go
// flat. 220 Hz with 0.4 gives 220 * 2^(0.4/12), about 225.1 Hz, which is 40 cents sharp.
double cents_sharp(double hz, double semitones_above_a4) {
  return hz * std::exp2(semitones_above_a4 / 12.0);
}

TEST(AutoTuneTest, AnswersAsPitchCorrection) {
  AutoTune effect;
  EXPECT_EQ(effect.type_id(), "autotune");
  EXPECT_EQ(effect.display_name(), "Pitch Correction");
  EXPECT_EQ(chain_sort_key(effect), 20);
  EXPECT_EQ(effect.latency_samples(), kLatency);
  EXPECT_EQ(effect.stereo_class(), StereoClass::MonoOnly);
  EXPECT_TRUE(effect.param_descriptors().empty());
  // Compared as text, so key order and number formatting (0.0 rather than 0) are pinned along with
  // the defaults.
  EXPECT_EQ(effect.params().dump(),
            R"({"formant_correct":0.0,"key":"C","melody":[],"mix":1.0,"scale":"chromatic","speed":0.5,"tempo_bpm":120.0})");
}

TEST(AutoTuneTest, ReadsItsRecordWithTheReadersMessages) {
  // The array form lists speed, scale, key, formant_correct, mix, melody and tempo_bpm in that
  // order. The length in an error is the position of the first required element that is absent,
  // not the size of the array: with one element given, the next three have defaults and mix at
  // index 4 is the one missing, hence "invalid length 4".
  const struct {
    const char* name;
    Value input;
    std::string error;  // empty: accepted
    // Numbers are kept in single precision, so inexact ones such as 0.2 are expected as 0.2f; 0.5
    // and 1.0 are the same in both precisions.
    Value written;      // when accepted
  } cases[] = {
      {"required keys only", Value{{"speed", 0.2}, {"mix", 0.9}}, "",
       Value{{"speed", 0.2f}, {"scale", "chromatic"}, {"key", "C"}, {"formant_correct", 0.0}, {"mix", 0.9f},
             {"melody", Value::array()}, {"tempo_bpm", 120.0}}},
      {"aliases written under their own names",
       Value{{"speed", 1}, {"mix", 1}, {"scale", "Major"}, {"key", "Bb"},
             {"melody", Value::array({Value::array({60, 0.5})})}},
       "",
       Value{{"speed", 1.0}, {"scale", "major"}, {"key", "ASharp"}, {"formant_correct", 0.0}, {"mix", 1.0},
             {"melody", Value::array({Value{{"beats", 0.5}, {"note", 60}}})}, {"tempo_bpm", 120.0}}},
      {"array of five", Value::array({0.5, "minor", "E", 0.3, 0.8}), "",
       Value{{"speed", 0.5}, {"scale", "minor"}, {"key", "E"}, {"formant_correct", 0.3f}, {"mix", 0.8f},
             {"melody", Value::array()}, {"tempo_bpm", 120.0}}},
      {"missing speed", Value{{"mix", 1}}, "missing field `speed`", {}},
      {"missing mix", Value{{"speed", 1}}, "missing field `mix`", {}},
      {"empty array", Value::array(), "invalid length 0, expected struct AutoTuneParams with 7 elements", {}},
      {"array of one", Value::array({0.5}), "invalid length 4, expected struct AutoTuneParams with 7 elements", {}},
      {"array of four", Value::array({0.5, "major", "C", 0}),
       "invalid length 4, expected struct AutoTuneParams with 7 elements", {}},
      {"capital chromatic", Value{{"speed", 1}, {"mix", 1}, {"scale", "Chromatic"}},
       "unknown variant `Chromatic`, expected one of `chromatic`, `Major`, `major`, `Minor`, `minor`, "
       "`Pentatonic`, `pentatonic`, `Blues`, `blues`",
       {}},
      {"melody not a list", Value{{"speed", 1}, {"mix", 1}, {"melody", "C D E"}},
       "invalid type: string \"C D E\", expected a sequence", {}},
      {"melody note too high", Value{{"speed", 1}, {"mix", 1}, {"melody", Value::array({Value::array({256, 1})})}},
       "invalid value: integer `256`, expected u8", {}},
      {"not a record", "fast", "invalid type: string \"fast\", expected struct AutoTuneParams", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoTune effect;
    const Value before = effect.params();
    const auto result = effect.set_params(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(effect.params(), c.written);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      // A rejected record must not be applied in part: keys read before the faulty one leave no
      // trace.
      EXPECT_EQ(effect.params(), before);
    }
  }
}

TEST(AutoTuneTest, UndetectedVoicePassesThroughDelayed) {
  // Below the detector's level floor nothing is voiced: the ratio stays 1 and every frame is
  // passed through.
  auto effect = tuned(Value{{"speed", 1}, {"mix", 1}});
  const std::vector<float> input = testing::seeded_noise(12000, 0.0009f);
  const std::vector<float> output = run(*effect, input);
  EXPECT_EQ(effect->current_ratio(), 1.0f);
  // Nothing has come through the delay yet, so these samples are exact zeros, not merely quiet
  // ones.
  for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_NEAR(output[n], input[n - kLatency], 1e-8f) << n;
}

// The target is the nearest note the scale contains. C pentatonic has no F, and E is one semitone
// away while G is two, so F4 goes down to E4. C blues has no D; D sharp is one semitone up and C
// two down, so D4 goes up.
TEST(AutoTuneTest, PullsAVoiceToTheScaleNote) {
  const struct {
    const char* name;
    double input_hz;
    const char* scale;
    const char* key;
    double want_hz;
  } cases[] = {
      {"A3 40 cents sharp", cents_sharp(220.0, 0.4), "chromatic", "C", 220.0},
      {"A3 40 cents flat", cents_sharp(220.0, -0.4), "chromatic", "C", 220.0},
      {"C4 30 cents sharp", cents_sharp(261.6256, 0.3), "chromatic", "C", 261.6256},
      {"F4 in C pentatonic goes to E4", 349.2282, "pentatonic", "C", 329.6276},
      {"D4 in C blues goes to D sharp 4", 293.6648, "blues", "C", 311.1270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto effect = tuned(Value{{"speed", 1}, {"mix", 1}, {"scale", c.scale}, {"key", c.key}});
    const std::vector<float> output = run(*effect, testing::sine(2 * kRate, 0.5f, static_cast<float>(c.input_hz), kRate));
    // The first second is left out so that the correction has settled. The 1 Hz tolerance is well
    // below the smallest error put in: 30 cents at C4 is about 4.6 Hz, so an uncorrected voice
    // fails.
    EXPECT_NEAR(dominant_frequency_hz(std::span(output).subspan(kRate), kRate), c.want_hz, 1.0);
  }
}

TEST(AutoTuneTest, MelodyReplacesTheScaleAndStepsAtTheTempo) {
  // 120 beats per minute at 48000 Hz: one beat is 24000 samples. A rest keeps the sung pitch.
  auto effect = tuned(Value{{"speed", 1},
                            {"mix", 1},
                            {"melody", Value::array({Value::array({57, 1}), Value::array({60, 1}), Value::array({0, 1})})}});
  // The extra kLatency samples push the end of the third beat out of the delay. 247 Hz lies about
  // two semitones above the first note (57, 220 Hz) and one below the second (60, 261.63 Hz), so
  // the three beats give clearly different pitches.
  const std::vector<float> output = run(*effect, testing::sine(3 * 24000 + kLatency, 0.5f, 247.0f, kRate));
  const auto beat = [&](std::size_t index) {
    // Starts 8000 samples after the note change reaches the output, to let the pitch settle, and
    // stops 2000 samples before the next change. For beat 1 that is 33024 up to 47024.
    return std::span(output).subspan(index * 24000 + kLatency + 8000, 14000);
  };
  EXPECT_NEAR(dominant_frequency_hz(beat(0), kRate), 220.0, 1.5);
  EXPECT_NEAR(dominant_frequency_hz(beat(1), kRate), 261.63, 1.5);
  EXPECT_NEAR(dominant_frequency_hz(beat(2), kRate), 247.0, 1.5);
}

TEST(AutoTuneTest, FormantCorrectionKeepsTheUnshiftedEnvelope) {
  // A 150 Hz vowel with one broad formant at 1000 Hz, raised to G3 by a melody note: without
  // correction its spectral centroid rises with the pitch; full correction keeps it near the
  // input's.
  std::vector<float> input(2 * kRate);
  // Pole radius and angle of a two-pole resonator. A radius below 1 keeps the recursion stable,
  // and 0.98 makes the peak roughly 300 Hz wide.
  const double r = 0.98;
  const double w = 2.0 * std::numbers::pi * 1000.0 / kRate;
  double y1 = 0.0;
  double y2 = 0.0;
  for (std::size_t n = 0; n < input.size(); ++n) {
    // One pulse per 320 samples gives 48000 / 320 = 150 Hz; the recursion on the last two outputs
    // shapes the pulses into the formant.
    const double y = (n % 320 == 0 ? 0.1 : 0.0) + 2.0 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    input[n] = static_cast<float>(y);
  }
  // Power-weighted mean frequency over Hann-windowed frames that overlap by half. It needs at
  // least one full frame with some energy, since otherwise total stays 0 and the result is not a
  // number.
  const auto centroid = [](std::span<const float> samples) {
    ComplexFft fft(1024);
    std::vector<std::complex<float>> frame(1024);
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t start = 0; start + 1024 <= samples.size(); start += 512) {
      for (std::size_t i = 0; i < 1024; ++i) {
        frame[i] = static_cast<float>(samples[start + i] *
                                      (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 1024.0)));
      }
      fft.forward(frame);
      // Bin 0 is skipped so that a constant offset does not pull the mean down, and the mirrored
      // upper half of a real signal's spectrum is left out.
      for (std::size_t k = 1; k < 512; ++k) {
        weighted += std::norm(frame[k]) * static_cast<double>(k);
        total += std::norm(frame[k]);
      }
    }
    return weighted / total * kRate / 1024.0;
  };
  // 100 beats at 120 beats per minute last 50 s, so the 2 s signal stays within this one note. G3
  // is 196 Hz, a ratio of about 1.31 over 150 Hz.
  const Value melody = Value::array({Value::array({55, 100})});
  auto plain = tuned(Value{{"speed", 1}, {"mix", 1}, {"melody", melody}});
  auto corrected = tuned(Value{{"speed", 1}, {"mix", 1}, {"melody", melody}, {"formant_correct", 1}});
  const double input_centroid = centroid(std::span(input).subspan(kRate));
  const std::vector<float> plain_output = run(*plain, input);
  const std::vector<float> corrected_output = run(*corrected, input);
  const double plain_ratio = centroid(std::span(plain_output).subspan(kRate)) / input_centroid;
  const double corrected_ratio = centroid(std::span(corrected_output).subspan(kRate)) / input_centroid;
  // The next check depends on this one: its limit is half the rise seen without correction and
  // would be meaningless if there were no rise. With a plain ratio of 1.2, the corrected ratio has
  // to lie between 0.9 and 1.1.
  EXPECT_GT(plain_ratio, 1.15);
  EXPECT_LT(std::fabs(corrected_ratio - 1.0), 0.5 * (plain_ratio - 1.0));
}

TEST(AutoTuneTest, FormantCorrectionOfARaisedVoiceKeepsItsLevel) {
  // Raising the pitch leaves bins that nothing moves into; read as silence, they sank the shifted
  // envelope and the correction raised these sines to peaks of 1,500 to 2.6 million.
  struct Case {
    float hz;
    int note;
  };
  // Note 70 is about 466.2 Hz, so the 110 Hz case asks for the widest shift, a ratio of about 4.2.
  for (const auto& [hz, note] : {Case{110.0f, 55}, Case{110.0f, 70}, Case{150.0f, 70}, Case{230.0f, 70}}) {
    SCOPED_TRACE(::testing::Message() << hz << " Hz to note " << note);
    auto effect = tuned(Value{{"speed", 1}, {"mix", 1}, {"formant_correct", 1},
                              {"melody", Value::array({Value::array({note, 100})})}});
    const std::vector<float> output = run(*effect, testing::sine(kRate, 0.4f, hz, kRate));
    float peak = 0.0f;
    for (const float sample : output) peak = std::max(peak, std::fabs(sample));
    EXPECT_LT(peak, 1.0f);
  }
}

// Lowering the pitch far (to C2) gathers a lone partial's energy into few bins; the envelopes of
// such a frame are little more than their floor, every partial's correction reached its limit of
// 16, and these sines came out at peaks of 4 to 8. The correction now keeps the shifted voice's
// level.
TEST(AutoTuneTest, FormantCorrectionOfALoweredVoiceKeepsItsLevel) {
  // Skips the first second as settling time. The input must be longer than kRate samples, because
  // the unsigned size minus kRate is the divisor.
  const auto rms_and_peak = [](const std::vector<float>& samples) {
    double energy = 0.0;
    float peak = 0.0f;
    for (std::size_t n = kRate; n < samples.size(); ++n) {
      energy += static_cast<double>(samples[n]) * samples[n];
      peak = std::max(peak, std::fabs(samples[n]));
    }
    return std::pair{std::sqrt(energy / static_cast<double>(samples.size() - kRate)), peak};
  };
  for (const float hz : {98.0f, 110.0f, 247.0f, 300.0f}) {
    SCOPED_TRACE(::testing::Message() << hz << " Hz to C2");
    // Note 36 is about 65.4 Hz, so these tones are to be lowered by factors from about 1.5 to 4.6.
    const Value melody = Value::array({Value::array({36, 100})});
    auto plain = tuned(Value{{"speed", 1}, {"mix", 1}, {"melody", melody}});
    auto corrected = tuned(Value{{"speed", 1}, {"mix", 1}, {"melody", melody}, {"formant_correct", 1}});
    const std::vector<float> input = testing::sine(2 * kRate, 0.4f, hz, kRate);
    const auto [plain_rms, plain_peak] = rms_and_peak(run(*plain, input));
    const auto [corrected_rms, corrected_peak] = rms_and_peak(run(*corrected, input));
    // Guards the relative check below: against a nearly silent plain output the comparison would
    // say little. The input sine has an RMS of about 0.28.
    EXPECT_GT(plain_rms, 0.05);
    EXPECT_LT(corrected_rms, 1.1 * plain_rms);
    EXPECT_LT(corrected_peak, 1.0f);
  }
}

TEST(AutoTuneTest, MixZeroIsTheDryVoiceDelayed) {
  auto effect = tuned(Value{{"speed", 1}, {"mix", 0}, {"key", "D"}});
  const std::vector<float> input = testing::sine(6000, 0.5f, 230.0f, kRate);
  const std::vector<float> output = run(*effect, input);
  // Exact equality: with mix 0 the samples must bypass any transform that would round them.
  for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
}

TEST(AutoTuneTest, ResetAndNewRatesRestartFromSilence) {
  const std::vector<float> input = testing::sine(9000, 0.5f, 230.0f, kRate);
  const Value params{{"speed", 0.7}, {"mix", 0.8}, {"scale", "major"}};
  auto fresh = tuned(params);
  const std::vector<float> want = run(*fresh, input);

  auto reused = tuned(params);
  // Another pitch and a length that is no multiple of the block size leave the effect in a state
  // unlike a new one, so anything reset() misses changes the exact comparison below.
  run(*reused, testing::sine(7000, 0.5f, 300.0f, kRate));
  reused->reset();
  EXPECT_EQ(reused->current_ratio(), 1.0f);
  EXPECT_EQ(run(*reused, input), want);

  auto moved = tuned(params);
  run(*moved, input);
  // An empty block is enough to make the new rate take effect. The silence that follows must come
  // out as silence, or the delayed end of the earlier input is still stored.
  moved->process({}, 44100);
  EXPECT_EQ(moved->current_ratio(), 1.0f);
  for (const float sample : run(*moved, testing::constant(kLatency, 0.0f), 44100)) ASSERT_EQ(sample, 0.0f);
}

TEST(AutoTuneTest, ProcessingAtOneRateAllocatesNothing) {
  // At the default tempo 0.01 beat is 240 samples, so note changes fall within the measured run as
  // well.
  auto effect = tuned(Value{{"speed", 1}, {"mix", 1}, {"formant_correct", 0.5},
                            {"melody", Value::array({Value::array({60, 0.01}), Value::array({64, 0.01})})}});
  std::vector<float> block = testing::sine(480, 0.5f, 230.0f, kRate);
  // The first block at a rate may allocate, so it runs before the counter exists. The loop then
  // covers one second, feeding the block its own output again.
  effect->process(block, kRate);
  testing::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) effect->process(block, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::autotune_test
