/*
 * Supplies the per-frame maths of a spectral shifter: a window, two ways to wrap a phase, and a
 * smooth envelope of a magnitude spectrum found through its cepstrum.
 */
#include "effects/stft_shifter/stft_frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::dsp {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kMagnitudeFloor = 1e-10f;

}  // namespace

std::vector<float> periodic_hann(std::size_t size) {
  std::vector<float> window(size);
  for (std::size_t n = 0; n < size; ++n) {
    window[n] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(size)));
  }
  return window;
}

// Subtracts the nearest whole number of turns, leaving about [-pi, pi]: 4.0 becomes 4.0 - 6.283 =
// -2.283.
float principal_angle(float phase) noexcept { return phase - std::round(phase / kTwoPi) * kTwoPi; }

float positive_angle(float phase) noexcept {
  float angle = std::fmod(phase, kTwoPi);
  // fmod keeps the sign of its input, so -1.0 stays -1.0 and needs a turn added to give 5.283.
  if (angle < 0.0f) angle += kTwoPi;
  return angle;
}

void cepstral_envelope(ComplexFft& fft, std::span<const float> magnitudes, std::size_t zero_from,
                       std::size_t zero_to, std::span<std::complex<float>> work,
                       std::span<float> envelope) noexcept {
  const std::size_t size = fft.size();
  const std::size_t last_bin = size / 2;
  for (std::size_t j = 0; j < size; ++j) {
    // Mirrors the upper half, as for size 8 slot 6 reads bin 2; the even log spectrum gives a real
    // cepstrum.
    const std::size_t bin = j <= last_bin ? j : size - j;
    work[j] = {std::log(std::max(magnitudes[bin], kMagnitudeFloor)), 0.0f};
  }
  fft.inverse(work);
  const float scale = 1.0f / static_cast<float>(size);
  for (auto& value : work) value = {value.real() * scale, 0.0f};
  for (std::size_t j = zero_from; j < std::min(zero_to, size); ++j) work[j] = {0.0f, 0.0f};
  fft.forward(work);
  for (std::size_t k = 0; k <= last_bin; ++k) envelope[k] = std::exp(work[k].real());
}

}  // namespace kivo::dsp
