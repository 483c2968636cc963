#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "effects/formant_shift/formant_shift.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "kivo-dsp/formant_shift.h"

namespace kivo::dsp::formant_shift_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLatency = 1024;

std::unique_ptr<Effect> shifted(float semitones, float mix = 1.0f) {
  auto effect = make_formant_shift();
  EXPECT_TRUE(effect->set_params(Value{{"shift_semitones", semitones}, {"mix", mix}}).has_value());
  return effect;
}

// A voice-like test signal: a 150 Hz pulse train through a resonance at `formant_hz`.
std::vector<float> vowel(std::size_t length, float formant_hz) {
  const double r = 0.995;
  const double w = 2.0 * std::numbers::pi * formant_hz / kRate;
  const double a1 = -2.0 * r * std::cos(w);
  const double a2 = r * r;
  std::vector<float> samples(length);
  double y1 = 0.0;
  double y2 = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    const double x = n % 320 == 0 ? 0.05 : 0.0;
    const double y = x - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    samples[n] = static_cast<float>(y);
  }
  return samples;
}

// Power per bin (0..511) from `from` on, summed over 1024-point Hann frames.
std::vector<double> bin_powers(const std::vector<float>& samples, std::size_t from) {
  ComplexFft fft(1024);
  std::vector<std::complex<float>> frame(1024);
  std::vector<double> powers(512, 0.0);
  for (std::size_t start = from; start + 1024 <= samples.size(); start += 512) {
    for (std::size_t n = 0; n < 1024; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 1024.0);
      frame[n] = static_cast<float>(samples[start + n] * w);
    }
    fft.forward(frame);
    for (std::size_t k = 0; k < powers.size(); ++k) powers[k] += std::norm(frame[k]);
  }
  return powers;
}

// Power-weighted mean frequency in Hz.
double spectral_centroid_hz(const std::vector<float>& samples, std::size_t from) {
  const std::vector<double> powers = bin_powers(samples, from);
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t k = 1; k < powers.size(); ++k) {
    weighted += powers[k] * static_cast<double>(k) * kRate / 1024.0;
    total += powers[k];
  }
  return weighted / total;
}

TEST(FormantShiftTest, NoShiftDelaysTheInputExactlyWhateverTheMix) {
  for (const float shift : {0.0f, 0.0099f, -0.0099f}) {
    SCOPED_TRACE(shift);
    auto effect = shifted(shift, 0.3f);
    EXPECT_EQ(effect->latency_samples(), kLatency);
    const std::vector<float> input = testing::seeded_noise(5000, 0.5f);
    const std::vector<float> output = run(*effect, input);
    for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
    for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
  }
}

TEST(FormantShiftTest, TinyShiftResynthesisesTheDelayedInput) {
  // r = 2^(0.01/12) leaves the envelope practically in place: analysis, liftering, resynthesis
  // and overlap-add must then give back the input, delayed by the latency.
  auto effect = shifted(0.01f);
  const std::vector<float> input = vowel(48000, 700.0f);
  const std::vector<float> output = run(*effect, input);
  double error = 0.0;
  double power = 0.0;
  for (std::size_t n = 8192; n < output.size(); ++n) {
    const double difference = output[n] - input[n - kLatency];
    error += difference * difference;
    power += static_cast<double>(input[n - kLatency]) * input[n - kLatency];
  }
  EXPECT_LT(error / power, 1e-3);
}

TEST(FormantShiftTest, ShiftMovesTheSpectralEnvelope) {
  const struct {
    float semitones;
    double min_ratio;
    double max_ratio;
  } cases[] = {{12.0f, 1.7, 2.2}, {5.0f, 1.2, 1.45}, {-12.0f, 0.4, 0.6}};
  const std::vector<float> input = vowel(48000, 1000.0f);
  const double input_centroid = spectral_centroid_hz(input, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.semitones);
    auto effect = shifted(c.semitones);
    const double ratio = spectral_centroid_hz(run(*effect, input), 8192) / input_centroid;
    EXPECT_GT(ratio, c.min_ratio);
    EXPECT_LT(ratio, c.max_ratio);
  }
}

TEST(FormantShiftTest, OctaveDownLeavesTheUpperHalfSilent) {
  // r = 0.5 maps the envelope of bins 0..512 onto bins 0..256; above 12 kHz nothing is left.
  auto effect = shifted(-12.0f);
  const std::vector<double> powers = bin_powers(run(*effect, testing::seeded_noise(48000, 0.5f)), 8192);
  double low = 0.0;
  double high = 0.0;
  for (std::size_t k = 1; k < powers.size(); ++k) (k < 256 ? low : high) += powers[k];
  double above = 0.0;
  for (std::size_t k = 260; k < powers.size(); ++k) above += powers[k];
  EXPECT_LT(high, low * 1e-2);
  EXPECT_LT(above, low * 1e-6);
}

TEST(FormantShiftTest, SpectralCorrectionKeepsTheAnalysisWhereTheEnvelopeStays) {
  // With correction each bin keeps its analysed magnitude scaled by warped / analysed envelope
  // (at most 16x): a tiny shift resynthesises the input, an octave up still raises the formant.
  const std::vector<float> input = vowel(48000, 700.0f);
  FormantShift tiny(16.0f);
  ASSERT_TRUE(tiny.set_params(Value{{"shift_semitones", 0.01}, {"mix", 1.0}}).has_value());
  const std::vector<float> output = run(tiny, input);
  double error = 0.0;
  double power = 0.0;
  for (std::size_t n = 8192; n < output.size(); ++n) {
    const double difference = output[n] - input[n - kLatency];
    error += difference * difference;
    power += static_cast<double>(input[n - kLatency]) * input[n - kLatency];
  }
  EXPECT_LT(error / power, 1e-3);

  FormantShift octave(16.0f);
  ASSERT_TRUE(octave.set_params(Value{{"shift_semitones", 12}, {"mix", 1.0}}).has_value());
  EXPECT_GT(spectral_centroid_hz(run(octave, input), 8192) / spectral_centroid_hz(input, 0), 1.7);
}

// A shift beyond f32 reaches the resynthesis as an infinite ratio. Minus infinity puts every bin's
// envelope position at infinity (or 0 / 0 for the lowest bin), where no envelope is read: the wet
// voice is silent and only the dry share passes. Plus infinity reads the lowest bin everywhere.
// Either way the output stays finite.
TEST(FormantShiftTest, AVoiceANewInstanceMeetsStartsAtItsLevelAtTheLatency) {
  // The voice is already running when the instance is built. The 768 samples after the latency,
  // where a fade-in under the first whole frame's window would be, come out within 1 dB (RMS) of
  // the same stretch 1.28 s on, whole periods of the voice and whole hops later.
  const std::vector<float> whole_vowel = vowel(2 * kRate + 4800, 700.0f);
  const std::vector<float> running_vowel(whole_vowel.begin() + 4800, whole_vowel.end());  // 15 periods in
  std::vector<float> tone(2 * kRate);
  for (std::size_t n = 0; n < tone.size(); ++n) {
    tone[n] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 375.0 * static_cast<double>(n) / kRate));
  }
  const struct {
    const char* name;
    const std::vector<float>& input;
    float semitones;
  } cases[] = {{"vowel, formants up", running_vowel, 4.0f},
               {"vowel, formants down", running_vowel, -4.0f},
               {"tone, formants up", tone, 4.0f}};
  constexpr std::size_t kLater = 48 * 1280;
  const auto rms = [](const std::vector<float>& samples, std::size_t from) {
    double sum = 0.0;
    for (std::size_t n = from; n < from + 768; ++n) sum += static_cast<double>(samples[n]) * samples[n];
    return std::sqrt(sum / 768.0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto effect = shifted(c.semitones);
    const std::vector<float> output = run(*effect, c.input);
    EXPECT_NEAR(20.0 * std::log10(rms(output, kLatency) / rms(output, kLatency + kLater)), 0.0, 1.0);
  }
}

TEST(FormantShiftTest, InfiniteShiftGivesFiniteOutput) {
  const std::vector<float> input = vowel(24000, 700.0f);
  for (const double semitones : {-1e39, 1e39}) {
    for (const float mix : {1.0f, 0.5f}) {
      SCOPED_TRACE(::testing::Message() << semitones << " semitones, mix " << mix);
      auto effect = make_formant_shift();
      ASSERT_TRUE(effect->set_params(Value{{"shift_semitones", semitones}, {"mix", mix}}).has_value());
      const std::vector<float> output = testing::run_in_blocks(*effect, input, 480);
      for (std::size_t n = 0; n < output.size(); ++n) {
        ASSERT_TRUE(std::isfinite(output[n])) << n;
        if (semitones < 0.0 && n >= 2 * kLatency) {
          ASSERT_NEAR(output[n], (1.0f - mix) * input[n - kLatency], 1e-4f) << n;
        }
      }
    }
  }
}

TEST(FormantShiftTest, SilenceStaysSilent) {
  auto effect = shifted(7.0f);
  for (const float sample : run(*effect, testing::constant(8192, 0.0f))) ASSERT_EQ(sample, 0.0f);
}

TEST(FormantShiftTest, LiveEditsAcceptOnlyTheDescriptorRanges) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"shift_semitones", 12.0f, true},   {"shift_semitones", -12.0f, true},
      {"shift_semitones", 12.5f, false},  {"shift_semitones", kNaN, false},
      {"mix", 0.0f, true},                {"mix", 1.0f, true},
      {"mix", 1.01f, false},              {"mix", -0.01f, false},
      {"mix", std::numeric_limits<float>::infinity(), false},
      {"gain_db", 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
    auto effect = shifted(1.0f, 0.5f);
    EXPECT_EQ(effect->set_param(c.key, c.value), c.accepted);
    Value want{{"shift_semitones", 1.0}, {"mix", 0.5}};
    if (c.accepted) want[c.key] = c.value;
    EXPECT_EQ(effect->params(), want);
  }
}

TEST(FormantShiftTest, NewRateClearsTheStateEvenOnAnEmptyBlock) {
  auto effect = make_formant_shift();
  const std::vector<float> input = testing::seeded_noise(2048, 0.5f);
  run(*effect, input);
  effect->process({}, 44100);
  for (const float sample : run(*effect, testing::constant(kLatency, 0.0f), 44100)) {
    ASSERT_EQ(sample, 0.0f);
  }
}

}  // namespace
}  // namespace kivo::dsp::formant_shift_test
