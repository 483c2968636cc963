#pragma once
// Voice-like test tones and the pitch a tracker hears in them, for the pitch effects' tests.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "pitch/f0_tracker.h"

namespace kivo::dsp::testing {

// Eight harmonics falling as 1/k, peak about `amplitude`: PSOLA needs more than a bare sine, whose
// grains a half period apart cancel.
inline std::vector<float> harmonic_tone(std::size_t length, float amplitude, float frequency_hz, float rate_hz) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) {
    double sum = 0.0;
    for (int k = 1; k <= 8; ++k) {
      sum += std::sin(2.0 * std::numbers::pi * k * frequency_hz * static_cast<double>(n) / rate_hz) / k;
    }
    samples[n] = static_cast<float>(0.5 * amplitude * sum);
  }
  return samples;
}

// The median of the voiced F0Tracker estimates over `samples`, 0 when none is voiced.
inline float tracked_hz(std::span<const float> samples, float rate_hz) {
  F0Tracker tracker(rate_hz);
  std::vector<float> estimates;
  for (float x : samples) {
    if (tracker.push_sample(x) && tracker.voiced()) estimates.push_back(tracker.f0_hz());
  }
  if (estimates.empty()) return 0.0f;
  std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
  return estimates[estimates.size() / 2];
}

}  // namespace kivo::dsp::testing
