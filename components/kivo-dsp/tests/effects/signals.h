#pragma once
// Small generated fixtures for the effect tests (seeded noise, sines, constants, impulses) and a
// one-block run of an effect.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "kivo-dsp/effect.h"

namespace kivo::dsp::testing {

// `voice` gated into syllables: its first `on` samples of every `period` sound, each syllable
// rising and falling over `edge` samples on a half cosine, and the rest of the period is silent.
inline std::vector<float> gated_into_syllables(std::vector<float> voice, std::size_t period, std::size_t on,
                                               std::size_t edge) {
  for (std::size_t n = 0; n < voice.size(); ++n) {
    const std::size_t at = n % period;
    const double from_edge = static_cast<double>(std::min(at, on - std::min(at, on)));
    const double rise = static_cast<double>(edge);
    voice[n] *= at >= on             ? 0.0f
                : from_edge >= rise ? 1.0f
                                    : static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / rise));
  }
  return voice;
}

// The peak of `length` samples from `from`, in dB.
inline double peak_db(const std::vector<float>& samples, std::size_t from, std::size_t length) {
  float top = 0.0f;
  for (std::size_t n = from; n < from + length; ++n) top = std::max(top, std::fabs(samples[n]));
  return 20.0 * std::log10(top);
}

// The median peak (dB) of the whole windows of `window` samples between `from` and `to`: where a
// steady voice stands, whatever beats a single window.
inline double median_peak_db(const std::vector<float>& samples, std::size_t from, std::size_t to, std::size_t window) {
  std::vector<double> peaks;
  for (std::size_t at = from; at + window <= to; at += window) peaks.push_back(peak_db(samples, at, window));
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  return peaks[peaks.size() / 2];
}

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
    samples[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                         static_cast<double>(n) / rate_hz));
  }
  return samples;
}

inline std::vector<float> constant(std::size_t length, float value) {
  return std::vector<float>(length, value);
}

// `length` samples: `height` at the first, zeros after it.
inline std::vector<float> impulse(std::size_t length, float height = 1.0f) {
  std::vector<float> samples(length, 0.0f);
  if (length > 0) samples[0] = height;
  return samples;
}

// `block` after one `process` call of `effect` at `rate`.
inline std::vector<float> run(Effect& effect, std::vector<float> block, std::uint32_t rate = 48000) {
  effect.process(block, rate);
  return block;
}

// `input` after `effect` processed it in consecutive blocks of `block` samples (the last shorter).
inline std::vector<float> run_in_blocks(Effect& effect, const std::vector<float>& input, std::size_t block,
                                        std::uint32_t rate = 48000) {
  std::vector<float> output = input;
  for (std::size_t start = 0; start < output.size(); start += block) {
    effect.process(std::span<float>(output).subspan(start, std::min(block, output.size() - start)), rate);
  }
  return output;
}

// The RMS of x[from, to), accumulated in double precision.
inline float rms_between(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t n = from; n < to; ++n) sum += static_cast<double>(x[n]) * x[n];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(to - from)));
}

// Seeded noise whose level swings by 30 dB every 2400 samples, so that gates open and close and
// followers move.
inline std::vector<float> swinging_noise(std::size_t length, std::uint32_t seed = 11) {
  std::vector<float> samples = seeded_noise(length, 1.0f, seed);
  for (std::size_t n = 0; n < length; ++n) samples[n] *= (n / 2400) % 2 == 0 ? 0.6f : 0.02f;
  return samples;
}

}  // namespace kivo::dsp::testing
