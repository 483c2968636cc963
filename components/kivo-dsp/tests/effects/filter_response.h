#pragma once
// Frequency-response oracles for the filter effects' tests.
//
// `sine_gain` measures what an effect does to a sine once it has settled: it runs `settle_s` seconds
// of the sine, then correlates one further second of output with the sine and cosine of the test
// frequency; at an integer frequency that second holds whole periods, so the measured amplitude is
// the steady-state gain (input noise the effect adds averages out).
//
// The `analog_*` responses are the analog prototypes that Audio EQ Cookbook sections are made from
// (R. Bristow-Johnson, "Cookbook formulae for audio EQ biquad filter coefficients"). Each digital
// section is the bilinear transform of its prototype, prewarped at the design frequency f0, so at a
// frequency f it has exactly the prototype's response at Omega = tan(pi f / rate) / tan(pi f0 / rate).
// `q` is the prototype's quality factor; a design whose alpha is not s / 2Q has the prototype
// Q = sin w0 / (2 alpha).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "kivo-dsp/effect.h"

namespace kivo::dsp::testing {

// `process_block` takes each block of the sine (std::span<float>, at most 480 samples, in order) and
// replaces it in place by the output.
template <class ProcessBlock>
double sine_gain_of(ProcessBlock&& process_block, double frequency_hz, std::uint32_t rate,
                    double amplitude = 0.25, double settle_s = 0.5) {
  const std::size_t settle = static_cast<std::size_t>(settle_s * rate);
  const std::size_t length = settle + rate;
  std::vector<float> signal(length);
  const double w = 2.0 * std::numbers::pi * frequency_hz / rate;
  for (std::size_t n = 0; n < length; ++n) {
    signal[n] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(n)));
  }
  constexpr std::size_t kBlock = 480;
  for (std::size_t start = 0; start < length; start += kBlock) {
    process_block(std::span<float>(signal).subspan(start, std::min(kBlock, length - start)));
  }
  double in_phase = 0.0;
  double quadrature = 0.0;
  for (std::size_t n = settle; n < length; ++n) {
    in_phase += signal[n] * std::sin(w * static_cast<double>(n));
    quadrature += signal[n] * std::cos(w * static_cast<double>(n));
  }
  const double scale = 2.0 / static_cast<double>(rate);
  return std::hypot(in_phase * scale, quadrature * scale) / amplitude;
}

inline double sine_gain(Effect& effect, double frequency_hz, std::uint32_t rate, double amplitude = 0.25,
                        double settle_s = 0.5) {
  return sine_gain_of([&](std::span<float> block) { effect.process(block, rate); }, frequency_hz, rate,
                      amplitude, settle_s);
}

// Decibels of a linear magnitude.
inline double to_db(double magnitude) { return 20.0 * std::log10(magnitude); }

// The prototype's s = j Omega for a section designed at `design_hz`.
inline std::complex<double> prewarped_s(double frequency_hz, double design_hz, double rate) {
  const double omega =
      std::tan(std::numbers::pi * frequency_hz / rate) / std::tan(std::numbers::pi * design_hz / rate);
  return {0.0, omega};
}

inline std::complex<double> analog_lowpass(std::complex<double> s, double q) {
  return 1.0 / (s * s + s / q + 1.0);
}
inline std::complex<double> analog_highpass(std::complex<double> s, double q) {
  return s * s / (s * s + s / q + 1.0);
}
// 0 dB at the centre.
inline std::complex<double> analog_bandpass(std::complex<double> s, double q) {
  return (s / q) / (s * s + s / q + 1.0);
}
inline std::complex<double> analog_peaking(std::complex<double> s, double q, double gain_db) {
  const double a = std::pow(10.0, gain_db / 40.0);
  return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
}
inline std::complex<double> analog_low_shelf(std::complex<double> s, double q, double gain_db) {
  const double a = std::pow(10.0, gain_db / 40.0);
  const double k = std::sqrt(a) / q;
  return a * (s * s + k * s + a) / (a * s * s + k * s + 1.0);
}
inline std::complex<double> analog_high_shelf(std::complex<double> s, double q, double gain_db) {
  const double a = std::pow(10.0, gain_db / 40.0);
  const double k = std::sqrt(a) / q;
  return a * (a * s * s + k * s + 1.0) / (s * s + k * s + a);
}

}  // namespace kivo::dsp::testing
