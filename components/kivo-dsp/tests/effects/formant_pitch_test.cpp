/*
 * Tests the formant-preserving pitch shifter by feeding it noise and synthetic vowels in blocks
 * and examining the returned samples. Where the result is known exactly, as with no shift, no
 * preservation or a refused record, the output must equal a delayed input, a delayed WSOLA shift
 * or a second instance's output. Where it is not, a spectral centroid stands for the formant and a
 * YIN detector reads the pitch, so that the two can be seen to move separately.
 */
#include "effects/formant_pitch/formant_pitch.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "kivo-dsp/yin.h"

namespace kivo::dsp::formant_pitch_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;
// Checked against latency_samples() and against the measured delay in the no-shift test; the
// centroid test also uses it to skip the start of the output.
constexpr std::size_t kLatency = 3072;

// The samples are taken by value and processed in place, so the caller's input remains available
// for comparison. The last block may be short: 8000 samples make 16 blocks of 480 and one of 320.
// A block size of 0 would never advance.
std::vector<float> run(Effect& effect, std::vector<float> samples, std::size_t block = 480) {
  for (std::size_t start = 0; start < samples.size(); start += block) {
    effect.process(std::span<float>(samples).subspan(start, std::min(block, samples.size() - start)), kRate);
  }
  return samples;
}

std::unique_ptr<FormantPitch> formant_pitch(float semitones, float preserve, float mix = 1.0f) {
  auto effect = std::make_unique<FormantPitch>();
  const auto applied = effect->set_params(Value{{"semitones", semitones}, {"preserve", preserve}, {"mix", mix}});
  EXPECT_TRUE(applied.has_value()) << applied.error().text();
  return effect;
}

// A synthetic vowel: a 150 Hz pulse train through one resonance at `formant_hz`.
std::vector<float> vowel(std::size_t length, double formant_hz) {
  // The poles sit at this radius, at angles of plus and minus w. It must stay below 1 for the
  // resonance to die away; 0.995 gives a bandwidth of roughly 77 Hz at 48000 Hz.
  const double radius = 0.995;
  const double w = 2.0 * std::numbers::pi * formant_hz / kRate;
  const double a1 = -2.0 * radius * std::cos(w);
  const double a2 = radius * radius;
  std::vector<float> samples(length);
  double y1 = 0.0;
  double y2 = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    // One pulse every 320 samples is 48000 / 320 = 150 Hz, the pitch the last test expects, so 320
    // has to follow any change of kRate.
    const double y = (n % 320 == 0 ? 0.05 : 0.0) - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    samples[n] = static_cast<float>(y);
  }
  return samples;
}

// Power-weighted mean frequency in Hz over 2048-point Hann frames from `from` on.
double spectral_centroid_hz(const std::vector<float>& samples, std::size_t from) {
  constexpr std::size_t kSize = 2048;
  ComplexFft fft(kSize);
  std::vector<std::complex<float>> frame(kSize);
  double weighted = 0.0;
  double total = 0.0;
  // Frames overlap by half, and a tail shorter than a frame is ignored. With no whole frame after
  // `from`, or with pure silence, the result is 0 / 0, a NaN that fails the ratio checks.
  for (std::size_t start = from; start + kSize <= samples.size(); start += kSize / 2) {
    for (std::size_t n = 0; n < kSize; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kSize);
      frame[n] = static_cast<float>(samples[start + n] * w);
    }
    fft.forward(frame);
    // Bin 0 is skipped so that a constant offset does not count, and the upper half is left out
    // because for real input it mirrors the lower one and would pull the mean upwards. Bins are
    // 48000 / 2048, about 23.4 Hz, apart.
    for (std::size_t k = 1; k < kSize / 2; ++k) {
      const double power = std::norm(frame[k]);
      weighted += power * static_cast<double>(k) * kRate / kSize;
      total += power;
    }
  }
  // Dividing by the total power makes the result independent of level, so a gain change in the
  // effect does not move it.
  return weighted / total;
}

TEST(FormantPitchTest, ReadsChecksAndWritesItsRecord) {
  constexpr const char* kRefused = "Invalid formant pitch, preservation or mix";
  // Each refused range case has just one value out of range, so the shared message can only be due
  // to that value.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"range bounds", Value::array({-24, 0, 1}), "",
       Value{{"semitones", -24.0}, {"preserve", 0.0}, {"mix", 1.0}}},
      {"all keys are required", Value{{"semitones", 3}, {"mix", 1}}, "missing field `preserve`", Value()},
      {"short array", Value::array({3}), "invalid length 1, expected struct FormantPitchParams with 3 elements",
       Value()},
      {"semitones above range", Value{{"semitones", 30}, {"preserve", 1}, {"mix", 1}}, kRefused, Value()},
      {"preserve above range", Value{{"semitones", 3}, {"preserve", 1.2}, {"mix", 1}}, kRefused, Value()},
      {"mix below range", Value{{"semitones", 3}, {"preserve", 1}, {"mix", -0.1}}, kRefused, Value()},
      {"string record", Value("a\"b"), "invalid type: string \"a\\\"b\", expected struct FormantPitchParams",
       Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from settings that differ in all three values from the accepted case, so leftovers
    // cannot pass for newly read ones.
    auto effect = formant_pitch(5.0f, 0.5f, 0.75f);
    testing::expect_set_params(*effect, c.input, c.want_error, c.want_params);
  }
}

TEST(FormantPitchTest, RefusedRecordLeavesTheSoundAlone) {
  const std::vector<float> input = vowel(12000, 800.0);
  auto kept = formant_pitch(5.0f, 0.5f);
  ASSERT_FALSE(kept->set_params(Value{{"semitones", -30}, {"preserve", 1}, {"mix", 1}}).has_value());
  // Comparing sound rather than params shows that the refused record did not reach the processing
  // either. The reference is a new instance with the same settings.
  EXPECT_EQ(run(*kept, input), run(*formant_pitch(5.0f, 0.5f), input));
}

TEST(FormantPitchTest, NoShiftDelaysTheInputExactlyWhateverPreserveAndMix) {
  for (const float preserve : {0.0f, 1.0f}) {
    SCOPED_TRACE(preserve);
    // 0.0099 semitones is not zero but still has to count as no shift. With mix at 0.3, a dry
    // share carrying any other delay than the wet one would break the exact equality below.
    auto effect = formant_pitch(0.0099f, preserve, 0.3f);
    EXPECT_EQ(effect->latency_samples(), kLatency);
    const std::vector<float> input = testing::seeded_noise(8000, 0.5f);
    const std::vector<float> output = run(*effect, input);
    for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
    for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
  }
}

TEST(FormantPitchTest, WithoutPreservationItIsTheWsolaShiftOneFrameLater) {
  const std::vector<float> input = vowel(12000, 800.0);
  // Blocks of 600 here against 480 for the reference, so the match also shows that the output does
  // not depend on how the input is cut up.
  const std::vector<float> output = run(*formant_pitch(7.0f, 0.0f), input, 600);
  WsolaPitch wsola;
  ASSERT_TRUE(wsola.set_params(Value{{"semitones", 7}}).has_value());
  const std::vector<float> shifted = run(wsola, input);
  for (std::size_t n = 0; n < 1024; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = 1024; n < output.size(); ++n) ASSERT_EQ(output[n], shifted[n - 1024]) << n;
}

TEST(FormantPitchTest, PreservationKeepsTheFormantWhileThePitchMoves) {
  // +7 semitones moves the pitch by 1.5; without preservation the formant moves with it, with
  // full preservation the spectral centroid stays within 15 % of the input's.
  const std::vector<float> input = vowel(2 * kRate, 1000.0);
  const double input_centroid = spectral_centroid_hz(input, 0);
  const struct {
    float preserve;
    double min_ratio;
    // Seven semitones is a ratio of 2^(7/12), about 1.498; the first range allows about 10 %
    // either side of 1.5.
    double max_ratio;
  } cases[] = {{0.0f, 1.35, 1.65}, {1.0f, 0.85, 1.15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preserve);
    const std::vector<float> output = run(*formant_pitch(7.0f, c.preserve), input);
    // Leaves out the latency and 8192 further samples, so that the silent start and the onset do
    // not count towards the centroid.
    const double ratio = spectral_centroid_hz(output, kLatency + 8192) / input_centroid;
    EXPECT_GT(ratio, c.min_ratio);
    EXPECT_LT(ratio, c.max_ratio);
    YinDetector detector(YinConfig{}, static_cast<float>(kRate));
    // Only the last four hops are read, well after the onset. Both cases expect the same 150 x
    // 1.498, about 224.7 Hz, because preservation must not alter the pitch.
    const YinEstimate pitch =
        detector.process(std::span<const float>(output).subspan(output.size() - 4 * detector.hop_samples()));
    EXPECT_NEAR(pitch.frequency, 150.0 * std::exp2(7.0 / 12.0), 3.0);
  }
}

}  // namespace
}  // namespace kivo::dsp::formant_pitch_test
