/*
 * Checks that the Whisper effect replaces the harmonics of a voice by noise while keeping its
 * spectral shape. The tests run an artificial vowel or seeded noise through it and either compare
 * samples with the input delayed by the latency, or sum the output into a power spectrum and take
 * ratios from that. The spectrum's 10 Hz bins suit the vowel's 160 Hz pitch, whose harmonics fall
 * on every sixteenth bin. Several tests rely on the effect's noise being repeatable, so that fresh
 * or reset instances give identical output.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "effects/whisper/whisper.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::whisper_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLatency = 1024;

// A voiced vowel: a 160 Hz pulse train (period 300 samples) through a resonance at 800 Hz.
std::vector<float> vowel(std::size_t length) {
  // Pole radius of the resonance: after one 300-sample period 0.99^300 leaves about 5 % of a
  // pulse's ringing.
  const double r = 0.99;
  const double w = 2.0 * std::numbers::pi * 800.0 / kRate;
  double y1 = 0.0;
  double y2 = 0.0;
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) {
    const double x = n % 300 == 0 ? 0.1 : 0.0;
    const double y = x + 2.0 * r * std::cos(w) * y1 - r * r * y2;
    // The older value must be moved first; the other order would lose it and feed y into both
    // delays.
    y2 = y1;
    y1 = y;
    samples[n] = static_cast<float>(y);
  }
  return samples;
}

// Power per 10 Hz bin of 4800-sample Hann frames from `from` on, summed.
std::vector<double> spectrum(const std::vector<float>& s, std::size_t from) {
  ComplexFft fft(4800);
  std::vector<std::complex<float>> frame(4800);
  // For a real input the upper half of the transform mirrors the lower, so bins 0 to 2399 are
  // enough.
  std::vector<double> power(2400, 0.0);
  // Frames overlap by half, and a tail too short for a full frame is dropped. 48000 samples from
  // 4800 on give 17 frames; a signal with no full frame gives all zeros.
  for (std::size_t start = from; start + 4800 <= s.size(); start += 2400) {
    for (std::size_t n = 0; n < 4800; ++n) {
      frame[n] = s[start + n] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / 4800.0));
    }
    fft.forward(frame);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] += std::norm(frame[k]);
  }
  return power;
}

// Mean power on the 160 Hz harmonics over the mean power between them, up to 4 kHz.
double harmonicity(const std::vector<double>& power) {
  double on = 0.0;
  double off = 0.0;
  // Of bins 16 to 399, 24 are multiples of 16 and 360 are not. The Hann window puts a quarter of a
  // harmonic's power into each neighbouring bin, so even a perfectly periodic sound scores only
  // about (1 / 24) / (0.5 / 360) = 30, while a flat spectrum scores 1.
  for (std::size_t k = 16; k < 400; ++k) (k % 16 == 0 ? on : off) += power[k];
  return (on / 24.0) / (off / 360.0);
}

double band_power(const std::vector<double>& power, double low_hz, double high_hz) {
  double sum = 0.0;
  // The upper edge is excluded, so 600 to 1000 Hz covers bins 60 to 99.
  for (std::size_t k = std::size_t(low_hz / 10.0); k < std::size_t(high_hz / 10.0); ++k) sum += power[k];
  return sum;
}

TEST(WhisperTest, ZeroIntensityGivesBackTheDelayedVoice) {
  Whisper whisper;
  EXPECT_EQ(whisper.latency_samples(), kLatency);
  // An intensity below 0 must act like 0 and give the voice back, whatever the breathiness.
  ASSERT_TRUE(whisper.set_params(Value{{"intensity", -0.3}, {"breathiness", 0.6}, {"mix", 1.0}}).has_value());
  const std::vector<float> input = vowel(24000);
  const std::vector<float> output = run(whisper, input);
  for (std::size_t n = 0; n < kLatency; ++n) ASSERT_NEAR(output[n], 0.0f, 1e-6f);
  double error = 0.0;
  double power = 0.0;
  // The comparison leaves out the first 1024 samples after the delay as start-up. The limit below
  // puts the error 40 dB under the voice.
  for (std::size_t n = 2 * kLatency; n < output.size(); ++n) {
    error += std::pow(output[n] - input[n - kLatency], 2.0);
    power += std::pow(input[n - kLatency], 2.0);
  }
  EXPECT_LT(error / power, 1e-4);
}

TEST(WhisperTest, FullIntensityTurnsAVowelIntoBreathShapedLikeIt) {
  const std::vector<float> input = vowel(48000);
  const std::vector<double> voiced = spectrum(input, 4800);
  // Makes sure the measure does show the input as voiced; without this a low score for the output
  // would prove nothing.
  ASSERT_GT(harmonicity(voiced), 20.0);
  const struct {
    double intensity;
    double breathiness;
    double max_harmonicity;
  } cases[] = {{1.0, 0.0, 2.0}, {1.7, 1.0, 2.0}, {0.75, 0.0, 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.intensity) + " " + std::to_string(c.breathiness));
    Whisper whisper;
    ASSERT_TRUE(whisper.set_params(Value{{"intensity", c.intensity}, {"breathiness", c.breathiness},
                                         {"preserve_consonants", 0.0}, {"mix", 1.0}})
                    .has_value());
    const std::vector<double> whispered = spectrum(run(whisper, input), 4800);
    // The harmonics are gone ...
    EXPECT_LT(harmonicity(whispered), c.max_harmonicity);
    // ... while the formant still stands out of the spectrum.
    EXPECT_GT(band_power(whispered, 600, 1000), 3.0 * band_power(whispered, 1600, 2000));
  }
}

TEST(WhisperTest, BreathinessTiltsTheNoiseTowardsTheHighs) {
  // On a flat (white) input the noise magnitude is (0.3 + 0.7 breathiness k / 513) times a flat
  // envelope: at 20 kHz against 1 kHz that is a power ratio of 1 without breathiness and about
  // (0.88 / 0.33)^2 = 7 with full breathiness.
  const std::vector<float> input = testing::seeded_noise(48000, 0.3f);
  const struct {
    double breathiness;
    double min_ratio;
    double max_ratio;
  } cases[] = {{0.0, 0.7, 1.4}, {1.0, 5.0, 10.0}, {3.0, 5.0, 10.0}};
  // Breathiness 3 must land in the same range as 1, so values above 1 add no further tilt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breathiness);
    Whisper whisper;
    ASSERT_TRUE(whisper.set_params(Value{{"intensity", 1.0}, {"breathiness", c.breathiness},
                                         {"preserve_consonants", 0.0}, {"mix", 1.0}})
                    .has_value());
    const std::vector<double> power = spectrum(run(whisper, input), 4800);
    // The upper band has 200 bins and the lower one 20; the factor 0.1 turns the ratio of sums
    // into a ratio per bin.
    const double ratio = band_power(power, 19000, 21000) / band_power(power, 900, 1100) * 0.1;
    EXPECT_GT(ratio, c.min_ratio);
    EXPECT_LT(ratio, c.max_ratio);
  }
}

TEST(WhisperTest, OnsetBlendsTheDelayedDryVoiceBackInAndDecays) {
  // Quiet noise, then a loud burst: the frame that sees the burst sets the onset weight to 1; from
  // that sample on, with preserve_consonants 1, out = B d + (1 - B) wet with B falling by 0.995.
  std::vector<float> input = testing::seeded_noise(12000, 0.002f);
  const std::vector<float> burst = testing::seeded_noise(6000, 0.5f, 3);
  std::copy(burst.begin(), burst.end(), input.begin() + 6000);
  const auto output_for = [&](double preserve) {
    // A new instance for each call gives both runs the same noise, so that their outputs are
    // identical up to the onset.
    Whisper whisper;
    EXPECT_TRUE(whisper.set_params(Value{{"intensity", 1.0}, {"breathiness", 0.6}, {"preserve_consonants", preserve},
                                         {"mix", 1.0}})
                    .has_value());
    return run(whisper, input);
  };
  const std::vector<float> wet = output_for(0.0);
  const std::vector<float> kept = output_for(1.0);
  std::size_t onset = 0;
  while (onset < kept.size() && kept[onset] == wet[onset]) ++onset;
  ASSERT_GT(onset, 6000u);
  ASSERT_LT(onset, 6000u + 1024u);
  // Counted from 0, the sample that completes a frame has index 255, 511 and so on.
  EXPECT_EQ(onset % 256, 255u);  // a frame completes every 256 samples
  for (std::size_t n = onset; n < onset + 200; ++n) {
    // With the onset before 7024, the delayed voice is still the quiet noise ahead of the burst,
    // so the blend is in place before the burst comes out.
    const float dry = input[n - kLatency];
    // The weight is 1 at the onset itself and about 0.37 at the last sample checked, 0.995^199.
    const float weight = std::pow(0.995f, float(n - onset));
    ASSERT_NEAR(kept[n], weight * dry + (1.0f - weight) * wet[n], 1e-5f) << n;
  }
}

TEST(WhisperTest, RateChangeAndResetRestartAndNothingAllocates) {
  const std::vector<float> input = vowel(9600);
  Whisper fresh;
  const std::vector<float> first = run(fresh, input, 44100);
  Whisper used;
  run(used, testing::seeded_noise(5000, 0.3f));
  std::vector<float> empty;
  used.process(empty, 44100);  // an empty block at another rate still clears the history
  // The rate no longer changes here, so a match with the fresh instance shows that the empty block
  // did the clearing.
  EXPECT_EQ(run(used, input, 44100), first);
  used.reset();
  EXPECT_EQ(run(used, input, 44100), first);

  std::vector<float> block = testing::seeded_noise(480, 0.3f);
  // The first counted call also switches from 44.1 back to 48 kHz, so the restart itself must not
  // allocate either.
  testing::AllocationCounter counter;
  used.process(block, 48000);
  for (int i = 0; i < 10; ++i) used.process(block, 48000);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(WhisperTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value value;
    const char* error;
  } cases[] = {
      {"two elements", Value::array({0.8, 0.6}), "invalid length 3, expected struct WhisperParams with 4 elements"},
      {"missing mix", Value{{"intensity", 0.8}, {"breathiness", 0.6}}, "missing field `mix`"},
      {"text intensity", Value{{"intensity", "high"}, {"breathiness", 0.6}, {"mix", 1.0}},
       "invalid type: string \"high\", expected f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whisper whisper;
    const auto result = whisper.set_params(c.value);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  Whisper whisper;
  ASSERT_TRUE(whisper.set_params(Value{{"intensity", 1.7}, {"breathiness", -1.0}, {"mix", 2.0}}).has_value());
  // Values out of range are stored as given and only limited in use; 1.7f is written as float
  // because that is how it is kept. The missing preserve_consonants is filled in with 0.5.
  EXPECT_EQ(whisper.params(), (Value{{"intensity", 1.7f}, {"breathiness", -1.0}, {"preserve_consonants", 0.5}, {"mix", 2.0}}));
}

}  // namespace
}  // namespace kivo::dsp::whisper_test
