#pragma once
// Where the energy of a signal sits, for the pitch-moving effects' tests.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "fft/complex_fft.h"

namespace kivo::dsp::testing {

// The strongest frequency of `samples` in Hz: Hann window, 65536-point zero-padded spectrum,
// parabola through the log magnitudes around the peak.
inline double dominant_frequency_hz(std::span<const float> samples, double rate) {
  constexpr std::size_t kSize = 65536;
  ComplexFft fft(kSize);
  std::vector<std::complex<float>> bins(kSize);
  const std::size_t n = std::min(samples.size(), kSize);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    bins[i] = static_cast<float>(samples[i] * w);
  }
  fft.forward(bins);
  std::size_t peak = 1;
  for (std::size_t k = 1; k < kSize / 2 - 1; ++k) {
    if (std::abs(bins[k]) > std::abs(bins[peak])) peak = k;
  }
  const double a = std::log(std::abs(bins[peak - 1]));
  const double b = std::log(std::abs(bins[peak]));
  const double c = std::log(std::abs(bins[peak + 1]));
  const double delta = 0.5 * (a - c) / (a - 2.0 * b + c);
  return (static_cast<double>(peak) + delta) * rate / static_cast<double>(kSize);
}

}  // namespace kivo::dsp::testing
