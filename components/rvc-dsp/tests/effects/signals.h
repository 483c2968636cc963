/*
 * Builds deterministic input buffers, so a test that fails on one run sees the same samples on the
 * next.
 */
#pragma once
// Small generated fixtures for the effect tests: seeded noise, sines, constants.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace kivo::dsp::testing {

// A fresh generator per call makes equal arguments give equal samples within one build. The
// amplitude must not be negative, since the distribution needs its lower bound at or below its
// upper one.
inline std::vector<float> seeded_noise(std::size_t length, float amplitude, std::uint32_t seed = 7) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
  std::vector<float> samples(length);
  for (float& sample : samples) sample = distribution(generator);
  return samples;
}

inline std::vector<float> sine(std::size_t length, float amplitude, float frequency_hz, float rate_hz) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) {
    // The phase is computed in double and narrowed only after the sine, which keeps long buffers
    // accurate. At 12000 Hz and a rate of 48000, sample 1 is sin(pi/2), the full amplitude.
    samples[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                         static_cast<double>(n) / rate_hz));
  }
  return samples;
}

inline std::vector<float> constant(std::size_t length, float value) {
  return std::vector<float>(length, value);
}

}  // namespace kivo::dsp::testing
