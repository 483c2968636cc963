#pragma once
// Measurements of an impulse response for the reverb tests: the reverberation time from the
// energy decay curve, the echo density, and the check of an early-reflection pattern.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::dsp::testing {

// T60 in seconds by Schroeder's backward integration (M. R. Schroeder, "New method of measuring
// reverberation time", JASA 37, 1965): a least-squares line through the energy decay curve between
// -5 and -35 dB, extrapolated to 60 dB.
inline double reverberation_time_s(std::span<const float> response, double rate_hz) {
  std::vector<double> decay(response.size() + 1, 0.0);
  for (std::size_t n = response.size(); n-- > 0;) decay[n] = decay[n + 1] + double(response[n]) * response[n];
  const double total = decay[0];
  double st = 0, sd = 0, stt = 0, std_ = 0, count = 0;
  for (std::size_t n = 0; n < response.size(); ++n) {
    const double db = 10.0 * std::log10(decay[n] / total);
    if (db > -5.0 || db < -35.0) continue;
    const double t = double(n) / rate_hz;
    st += t;
    sd += db;
    stt += t * t;
    std_ += t * db;
    ++count;
  }
  const double slope = (count * std_ - st * sd) / (count * stt - st * st);  // dB per second
  return -60.0 / slope;
}

// Normalised echo density (J. S. Abel and P. Huang, "A simple, robust measure of reverberation
// echo density", AES 121st Convention, 2006) of `window` samples from `start`: the share of samples
// whose magnitude exceeds the window's RMS, divided by that share for Gaussian noise. About 1 for a
// diffuse tail, near 0 for a few sparse reflections.
inline double echo_density(std::span<const float> response, std::size_t start, std::size_t window) {
  double power = 0.0;
  for (std::size_t n = start; n < start + window; ++n) power += double(response[n]) * response[n];
  const double rms = std::sqrt(power / double(window));
  double above = 0.0;
  for (std::size_t n = start; n < start + window; ++n) above += std::fabs(response[n]) > rms ? 1.0 : 0.0;
  return above / double(window) / std::erfc(1.0 / std::numbers::sqrt2);
}

// Over the first `checked` samples of an impulse response, only the tapped line answers: gain / 8
// at each tap delay shifted by `predelay`, and silence everywhere else.
inline void expect_early_reflections(std::span<const float> output, std::span<const std::size_t> taps,
                                     std::span<const float> gains, std::size_t predelay, std::size_t checked) {
  std::size_t tap = 0;
  for (std::size_t n = 0; n < checked; ++n) {
    if (tap < taps.size() && n == taps[tap] + predelay) {
      EXPECT_FLOAT_EQ(output[n], gains[tap] * 0.125f) << n;
      ++tap;
    } else {
      ASSERT_EQ(output[n], 0.0f) << n;
    }
  }
  EXPECT_EQ(tap, taps.size());
}

}  // namespace kivo::dsp::testing
