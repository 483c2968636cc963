#include "pitch/peak_locked_vocoder.h"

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
