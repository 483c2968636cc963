#include "pitch/peak_locked_vocoder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "fft/complex_fft.h"

namespace kivo::dsp::phase_vocoder_test {
namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kLatency = PeakLockedVocoder::kLatencySamples;

std::vector<float> shift(PeakLockedVocoder& vocoder, const std::vector<float>& input, float ratio) {
  std::vector<float> output(input.size());
  for (std::size_t n = 0; n < input.size(); ++n) output[n] = vocoder.process_sample(input[n], ratio).wet;
  return output;
}

// Frequency in Hz of the strongest bin of a 4096-point Hann-windowed spectrum from `from` on.
double peak_frequency_hz(const std::vector<float>& samples, std::size_t from) {
  constexpr std::size_t kSize = 4096;
  ComplexFft fft(kSize);
  std::vector<std::complex<float>> frame(kSize);
  for (std::size_t n = 0; n < kSize; ++n) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kSize);
    frame[n] = static_cast<float>(samples[from + n] * w);
  }
  fft.forward(frame);
  std::size_t best = 1;
  for (std::size_t k = 1; k < kSize / 2; ++k) {
    if (std::abs(frame[k]) > std::abs(frame[best])) best = k;
  }
  return static_cast<double>(best) * kRate / kSize;
}

TEST(PeakLockedVocoderTest, FramesCompleteEveryHop) {
  PeakLockedVocoder vocoder;
  for (std::size_t n = 0; n < 4 * PeakLockedVocoder::kHop; ++n) {
    EXPECT_EQ(vocoder.process_sample(0.0f, 1.0f).is_frame_done, n % PeakLockedVocoder::kHop == 255) << n;
  }
}

TEST(PeakLockedVocoderTest, UnitRatioKeepsLevelAndPitch) {
  // The synthesis phases run on from their own start, so the waveform is not the input's; its
  // level (the 1/6144 overlap-add scale) and its frequency are.
  PeakLockedVocoder vocoder;
  const std::vector<float> input = testing::sine(24000, 0.5f, 440.0f, kRate);
  const std::vector<float> output = shift(vocoder, input, 1.0f);
  double output_power = 0.0;
  double input_power = 0.0;
  for (std::size_t n = 3 * kLatency; n < output.size(); ++n) {
    output_power += static_cast<double>(output[n]) * output[n];
    input_power += static_cast<double>(input[n]) * input[n];
  }
  EXPECT_NEAR(std::sqrt(output_power / input_power), 1.0, 0.05);
  EXPECT_NEAR(peak_frequency_hz(output, 8192), 440.0, kRate / 4096.0);
}

TEST(PeakLockedVocoderTest, EveryShiftKeepsTheLevelOfTonesAndHarmonicVoices) {
  // A tone's spectrum is moved as a whole: every bin around a peak keeps its place beside it, so
  // the main lobe stays as wide as the window made it and its energy is kept. Moved bin by bin to
  // floor(k x ratio), a lobe shifted up spreads over bins with empty bins between (1 to 5 dB
  // lost), and one shifted down piles neighbours with opposite phases onto one bin.
  // Steady gain (output RMS over input RMS, both over the last 0.75 s of 1.25 s) of a pure tone and
  // of a tone of six harmonics (amplitude 1/h), from 110 to 1500 Hz, from -12 to +12 semitones.
  const float tones_hz[] = {110.0f, 150.0f, 220.0f, 330.0f, 440.0f, 523.0f, 700.0f, 880.0f, 1100.0f, 1500.0f};
  const float shifts[] = {-12.0f, -7.0f, -4.0f, -1.0f, 1.0f, 3.0f, 4.0f, 7.0f, 10.0f, 12.0f};
  constexpr std::size_t kLength = 60000;
  constexpr std::size_t kFrom = 24000;
  for (const int harmonics : {1, 6}) {
    for (const float tone_hz : tones_hz) {
      std::vector<float> input(kLength, 0.0f);
      for (int h = 1; h <= harmonics; ++h) {
        const std::vector<float> partial = testing::sine(kLength, 0.3f / static_cast<float>(h), tone_hz * h, kRate);
        for (std::size_t n = 0; n < kLength; ++n) input[n] += partial[n];
      }
      for (const float semitones : shifts) {
        SCOPED_TRACE(::testing::Message() << harmonics << " harmonics, " << tone_hz << " Hz, " << semitones
                                          << " semitones");
        PeakLockedVocoder vocoder;
        const std::vector<float> output = shift(vocoder, input, std::exp2(semitones / 12.0f));
        const double gain_db = 20.0 * std::log10(testing::rms_between(output, kFrom, kLength) /
                                                 testing::rms_between(input, kFrom - kLatency, kLength - kLatency));
        EXPECT_NEAR(gain_db, 0.0, 1.0);
      }
    }
  }
}

TEST(PeakLockedVocoderTest, RatioMovesATone) {
  const struct {
    float ratio;
    float tone_hz;
    double want_hz;
  } cases[] = {{2.0f, 1000.0f, 2000.0}, {0.5f, 1000.0f, 500.0}, {1.5f, 3000.0f, 4500.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    PeakLockedVocoder vocoder;
    const std::vector<float> output = shift(vocoder, testing::sine(16384, 0.5f, c.tone_hz, kRate), c.ratio);
    EXPECT_NEAR(peak_frequency_hz(output, 8192), c.want_hz, kRate / 4096.0);
  }
}

TEST(PeakLockedVocoderTest, EveryBurstOutOfSilenceComesOutAtTheLevelOfTheSteadyTone) {
  // A tone gated into syllables (250 ms with 15 ms raised-cosine edges, then 150 ms of silence):
  // every burst after the first rises out of silence in a running vocoder, and each of its five
  // 50 ms windows peaks where the same tone played steadily does (the median 50 ms peak of its
  // second second). Shifted up, a tone's bins leave empty bins between them; a bin beside an empty
  // one is no peak of its own, or its phase runs on from whatever the silence left and sums with
  // the tone's peak at a different angle each burst (up to 6 dB under the steady tone).
  constexpr std::size_t kMs = 48;
  constexpr std::size_t kPeriod = 400 * kMs;
  constexpr std::size_t kOn = 250 * kMs;
  constexpr std::size_t kWindow = 50 * kMs;
  constexpr std::size_t kBursts = 7;
  const struct {
    float semitones;
    float tone_hz;
  } cases[] = {{4.0f, 440.0f}, {7.0f, 523.0f}, {7.0f, 1500.0f}, {10.0f, 150.0f}, {-6.0f, 440.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " semitones, " << c.tone_hz << " Hz");
    const float ratio = std::exp2(c.semitones / 12.0f);
    const std::vector<float> tone = testing::sine(kBursts * kPeriod, 0.3f, c.tone_hz, kRate);
    const std::vector<float> bursts = testing::gated_into_syllables(tone, kPeriod, kOn, 15 * kMs);
    PeakLockedVocoder steady_vocoder;
    const std::vector<float> steady = shift(steady_vocoder, tone, ratio);
    const double steady_db = testing::median_peak_db(steady, 48000, 96000, kWindow);
    PeakLockedVocoder vocoder;
    const std::vector<float> output = shift(vocoder, bursts, ratio);
    for (std::size_t burst = 1; burst + 1 < kBursts; ++burst) {
      for (std::size_t w = 0; w < kOn / kWindow; ++w) {
        EXPECT_NEAR(testing::peak_db(output, burst * kPeriod + kLatency + w * kWindow, kWindow), steady_db, 0.5)
            << "burst " << burst << ", window " << w;
      }
    }
  }
}

TEST(PeakLockedVocoderTest, RatiosWithoutPlaceGiveSilenceNotNumbersOutOfRange) {
  const float ratios[] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> input = testing::seeded_noise(8192, 0.5f);
  for (const float ratio : ratios) {
    SCOPED_TRACE(ratio);
    PeakLockedVocoder vocoder;
    for (const float sample : shift(vocoder, input, ratio)) ASSERT_EQ(sample, 0.0f);
  }
  PeakLockedVocoder vanishing;
  for (const float sample : shift(vanishing, input, 0.0f)) ASSERT_TRUE(std::isfinite(sample));
}

TEST(PeakLockedVocoderTest, ResetForgetsTheHistory) {
  const std::vector<float> input = testing::seeded_noise(6000, 0.5f);
  PeakLockedVocoder vocoder;
  const std::vector<float> first = shift(vocoder, input, 1.25f);
  vocoder.reset();
  EXPECT_EQ(shift(vocoder, input, 1.25f), first);
}

}  // namespace
}  // namespace kivo::dsp::phase_vocoder_test
