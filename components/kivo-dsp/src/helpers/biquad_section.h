#pragma once
// Second-order filter sections shared by the filter effects: the design formulas of the Audio EQ
// Cookbook (R. Bristow-Johnson, "Cookbook formulae for audio EQ biquad filter coefficients"),
// evaluated in single precision, and the two realisations the effects run them in.
//
//   const SectionAngle angle = section_angle(frequency_hz, sample_rate_hz);
//   const SectionCoefficients k = design_section(SectionShape::kLowPass, angle, alpha_from_q(angle, q));
//   TransposedDirectForm2 state;
//   for (float& x : block) x = state.process(k, x);
//
// A design starts from a frequency that the calling effect has already clamped and the sample rate,
// both in Hz: w0 = f x 2pi / rate, with 2pi as the f32 constant 6.2831855; c = cos w0, s = sin w0.
// The effect picks the bandwidth term alpha by its own convention (quality factor, the fixed
// divisor 1.414, a width in octaves, or the shelf slope 0.45 s) and a shape; peaking and shelving
// shapes also take a gain in dB (A = 10^(gain_db / 40)). All five coefficients are divided by a0,
// which is not kept. The realisations are plain f32 arithmetic without limiting.
//
// Everything here is inline, allocation-free and safe on the audio thread; designing costs one sine
// and one cosine (plus a power for gains and a sinh for octave widths).

#include <cmath>
#include <cstdint>

namespace kivo::dsp {

// 2pi rounded to single precision, as every section design uses it.
inline constexpr float kSectionTwoPi = 6.2831855f;

struct SectionAngle {
  float w0 = 0.0f;      // radians per sample
  float cos_w0 = 1.0f;  // c
  float sin_w0 = 0.0f;  // s
};

inline SectionAngle section_angle(float frequency_hz, float sample_rate_hz) noexcept {
  const float w0 = frequency_hz * kSectionTwoPi / sample_rate_hz;
  return SectionAngle{w0, std::cos(w0), std::sin(w0)};
}

// alpha = s / (2Q).
inline float alpha_from_q(const SectionAngle& angle, float q) noexcept {
  return angle.sin_w0 / (2.0f * q);
}

// alpha = s / 1.414 (the literal 1.414, not sqrt 2).
inline float alpha_fixed_divisor(const SectionAngle& angle) noexcept { return angle.sin_w0 / 1.414f; }

// alpha = s x sinh(ln 2 / 2 x bandwidth x w0 / s), bandwidth in octaves.
inline float alpha_from_octaves(const SectionAngle& angle, float bandwidth_octaves) noexcept {
  constexpr float kHalfLn2 = 0.3465736f;
  return angle.sin_w0 * std::sinh(kHalfLn2 * bandwidth_octaves * angle.w0 / angle.sin_w0);
}

// alpha = 0.45 s, the slope of the equalizer's shelves.
inline float alpha_shelf(const SectionAngle& angle) noexcept { return 0.45f * angle.sin_w0; }

enum class SectionShape : std::uint8_t {
  kLowPass,
  kHighPass,
  kBandPass,  // constant 0 dB peak gain
  kPeaking,
  kLowShelf,
  kHighShelf,
};

// Normalised coefficients (divided by a0). The default is the identity.
struct SectionCoefficients {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// `gain_db` is read by the peaking and shelving shapes only.
inline SectionCoefficients design_section(SectionShape shape, const SectionAngle& angle, float alpha,
                                          float gain_db = 0.0f) noexcept {
  const float c = angle.cos_w0;
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
  switch (shape) {
    case SectionShape::kLowPass:
      b0 = (1.0f - c) / 2.0f;
      b1 = 1.0f - c;
      b2 = (1.0f - c) / 2.0f;
      a0 = 1.0f + alpha;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha;
      break;
    case SectionShape::kHighPass:
      b0 = (1.0f + c) / 2.0f;
      b1 = -(1.0f + c);
      b2 = (1.0f + c) / 2.0f;
      a0 = 1.0f + alpha;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha;
      break;
    case SectionShape::kBandPass:
      b0 = alpha;
      b1 = 0.0f;
      b2 = -alpha;
      a0 = 1.0f + alpha;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha;
      break;
    case SectionShape::kPeaking: {
      const float a = std::pow(10.0f, gain_db / 40.0f);
      b0 = 1.0f + alpha * a;
      b1 = -2.0f * c;
      b2 = 1.0f - alpha * a;
      a0 = 1.0f + alpha / a;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha / a;
      break;
    }
    case SectionShape::kLowShelf: {
      const float a = std::pow(10.0f, gain_db / 40.0f);
      const float slope = 2.0f * std::sqrt(a) * alpha;
      b0 = a * ((a + 1.0f) - (a - 1.0f) * c + slope);
      b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c);
      b2 = a * ((a + 1.0f) - (a - 1.0f) * c - slope);
      a0 = (a + 1.0f) + (a - 1.0f) * c + slope;
      a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c);
      a2 = (a + 1.0f) + (a - 1.0f) * c - slope;
      break;
    }
    case SectionShape::kHighShelf: {
      const float a = std::pow(10.0f, gain_db / 40.0f);
      const float slope = 2.0f * std::sqrt(a) * alpha;
      b0 = a * ((a + 1.0f) + (a - 1.0f) * c + slope);
      b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
      b2 = a * ((a + 1.0f) + (a - 1.0f) * c - slope);
      a0 = (a + 1.0f) - (a - 1.0f) * c + slope;
      a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
      a2 = (a + 1.0f) - (a - 1.0f) * c - slope;
      break;
    }
  }
  return SectionCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Transposed direct form II: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y.
struct TransposedDirectForm2 {
  float z1 = 0.0f;
  float z2 = 0.0f;

  float process(const SectionCoefficients& k, float x) noexcept {
    const float y = k.b0 * x + z1;
    z1 = k.b1 * x - k.a1 * y + z2;
    z2 = k.b2 * x - k.a2 * y;
    return y;
  }
  void reset() noexcept { *this = TransposedDirectForm2{}; }
};

// Direct form I: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, then the histories shift by one.
struct DirectForm1 {
  float x1 = 0.0f;
  float x2 = 0.0f;
  float y1 = 0.0f;
  float y2 = 0.0f;

  float process(const SectionCoefficients& k, float x) noexcept {
    const float y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
  void reset() noexcept { *this = DirectForm1{}; }
};

}  // namespace kivo::dsp
