#pragma once
// Audio EQ Cookbook sections (R. Bristow-Johnson) designed in double precision and stored as the
// single-precision coefficients of `biquad_section.h`, for the filters whose designs are fixed to
// the last bit by their standards or callers (the pitch tracker's low-pass, the K-weighting of
// ITU-R BS.1770). The caller limits the frequency below the Nyquist frequency and picks alpha by
// its own convention from sin w0 (for example sin w0 / 1.082).
//
// A section runs in transposed direct form II with every new state of magnitude below 1e-20 stored
// as 0, so decaying input never reaches denormal numbers.
//
// Inline and allocation-free; safe on the audio thread.

#include <cmath>
#include <numbers>

#include "helpers/biquad_section.h"

namespace kivo::dsp {

struct CookbookAngle {
  double cos_w0 = 1.0;
  double sin_w0 = 0.0;
};

// w0 = 2 pi f / rate, both in Hz.
inline CookbookAngle cookbook_angle(double frequency_hz, double sample_rate_hz) noexcept {
  const double w0 = 2.0 * std::numbers::pi * frequency_hz / sample_rate_hz;
  return CookbookAngle{std::cos(w0), std::sin(w0)};
}

inline SectionCoefficients cookbook_lowpass_f64(const CookbookAngle& angle, double alpha) noexcept {
  const double c = angle.cos_w0;
  const double a0 = 1.0 + alpha;
  return SectionCoefficients{static_cast<float>((1.0 - c) / 2.0 / a0), static_cast<float>((1.0 - c) / a0),
                             static_cast<float>((1.0 - c) / 2.0 / a0), static_cast<float>(-2.0 * c / a0),
                             static_cast<float>((1.0 - alpha) / a0)};
}

inline SectionCoefficients cookbook_highpass_f64(const CookbookAngle& angle, double alpha) noexcept {
  const double c = angle.cos_w0;
  const double a0 = 1.0 + alpha;
  return SectionCoefficients{static_cast<float>((1.0 + c) / 2.0 / a0), static_cast<float>(-(1.0 + c) / a0),
                             static_cast<float>((1.0 + c) / 2.0 / a0), static_cast<float>(-2.0 * c / a0),
                             static_cast<float>((1.0 - alpha) / a0)};
}

// `a` is the amplitude 10^(gain_db / 40).
inline SectionCoefficients cookbook_high_shelf_f64(const CookbookAngle& angle, double alpha, double a) noexcept {
  const double c = angle.cos_w0;
  const double k = 2.0 * std::sqrt(a) * alpha;
  const double a0 = (a + 1.0) - (a - 1.0) * c + k;
  return SectionCoefficients{static_cast<float>(a * ((a + 1.0) + (a - 1.0) * c + k) / a0),
                             static_cast<float>(-2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0),
                             static_cast<float>(a * ((a + 1.0) + (a - 1.0) * c - k) / a0),
                             static_cast<float>(2.0 * ((a - 1.0) - (a + 1.0) * c) / a0),
                             static_cast<float>(((a + 1.0) - (a - 1.0) * c - k) / a0)};
}

// Transposed direct form II with the tiny-state flush.
struct FlushedSection {
  float z1 = 0.0f;
  float z2 = 0.0f;

  float process(const SectionCoefficients& k, float x) noexcept {
    const float y = k.b0 * x + z1;
    z1 = flushed(k.b1 * x - k.a1 * y + z2);
    z2 = flushed(k.b2 * x - k.a2 * y);
    return y;
  }
  void reset() noexcept { *this = FlushedSection{}; }

  static float flushed(float v) noexcept { return std::fabs(v) < 1e-20f ? 0.0f : v; }
};

}  // namespace kivo::dsp
