#include "fft/polar.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>

// Compiled on its own with -fno-trapping-math -fno-math-errno (effects.cmake): the selects below
// then become vector blends and sqrt a vector instruction. Neither flag changes a result.

namespace kivo::dsp {

namespace {

// Bins per vectorised step; the remainder runs through the same code one bin at a time.
constexpr std::size_t kPolarLanes = 8;
constexpr float kPolarPi = std::numbers::pi_v<float>;
constexpr float kTanPiOver8 = 0.414213562373095f;
constexpr float kFourOverPi = 1.27323954473516f;
constexpr float kLargestPhase = 8192.0f;

// atan2(y, x): the ratio of the smaller to the larger magnitude in [0, 1], above tan(pi / 8)
// reduced by atan(t) = pi / 4 + atan((t - 1) / (t + 1)), a degree-9 odd polynomial, then the
// octant and the quadrant put back.
inline float polar_angle(float y, float x) noexcept {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float larger = std::max(ax, ay);
  const float t = std::min(ax, ay) / (larger > 0.0f ? larger : 1.0f);
  const bool is_upper = t > kTanPiOver8;
  const float u = is_upper ? (t - 1.0f) / (t + 1.0f) : t;
  const float z = u * u;
  float angle =
      (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * u + u;
  if (is_upper) angle += kPolarPi / 4.0f;
  if (ay > ax) angle = kPolarPi / 2.0f - angle;
  if (std::signbit(x)) angle = kPolarPi - angle;  // atan2 takes -0 as the negative axis
  return std::copysign(angle, y);
}

// sin and cos: |phase| reduced by the nearest even multiple j of pi / 4 (pi / 4 split in three
// parts, so the reduction stays exact for |phase| <= 8192), polynomials on [-pi / 4, pi / 4], and
// the octant's swap and signs.
inline void polar_direction(float phase, float& sine, float& cosine) noexcept {
  const float magnitude = std::fabs(phase);
  const float x = magnitude <= kLargestPhase ? magnitude : 0.0f;  // also NaN
  int j = static_cast<int>(x * kFourOverPi);
  j += j & 1;
  const auto y = static_cast<float>(j);
  const float r = ((x - y * 0.78515625f) - y * 2.4187564849853515625e-4f) - y * 3.77489497744594108e-8f;
  const float z = r * r;
  const float s = ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
  const float c =
      ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z - 0.5f * z + 1.0f;
  const bool is_swapped = (j & 2) != 0;
  float sv = is_swapped ? c : s;
  float cv = is_swapped ? s : c;
  if ((j & 4) != 0) sv = -sv;
  if (((j + 2) & 4) != 0) cv = -cv;
  sine = phase < 0.0f ? -sv : sv;
  cosine = cv;
}

}  // namespace

void to_polar(std::span<const std::complex<float>> bins, std::span<float> magnitudes,
              std::span<float> phases) noexcept {
  const std::size_t count = bins.size();
  if (magnitudes.size() != count || phases.size() != count) std::abort();
  // std::complex<float> is two adjacent floats, real then imaginary.
  const float* in = reinterpret_cast<const float*>(bins.data());
  float* magnitude = magnitudes.data();
  float* phase = phases.data();
  std::size_t k = 0;
  for (; k + kPolarLanes <= count; k += kPolarLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kPolarLanes; ++j) {
      const float re = in[2 * j];
      const float im = in[2 * j + 1];
      magnitude[j] = std::sqrt(re * re + im * im);
      phase[j] = polar_angle(im, re);
    }
  }
  for (; k < count; ++k) {
    const float re = in[2 * k];
    const float im = in[2 * k + 1];
    magnitude[k] = std::sqrt(re * re + im * im);
    phase[k] = polar_angle(im, re);
  }
}

void from_polar(std::span<const float> magnitudes, std::span<const float> phases,
                std::span<std::complex<float>> bins) noexcept {
  const std::size_t count = bins.size();
  if (magnitudes.size() != count || phases.size() != count) std::abort();
  float* out = reinterpret_cast<float*>(bins.data());
  const float* magnitude = magnitudes.data();
  const float* phase = phases.data();
  std::size_t k = 0;
  for (; k + kPolarLanes <= count; k += kPolarLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kPolarLanes; ++j) {
      float sine = 0.0f;
      float cosine = 0.0f;
      polar_direction(phase[j], sine, cosine);
      out[2 * j] = magnitude[j] * cosine;
      out[2 * j + 1] = magnitude[j] * sine;
    }
  }
  for (; k < count; ++k) {
    float sine = 0.0f;
    float cosine = 0.0f;
    polar_direction(phase[k], sine, cosine);
    out[2 * k] = magnitude[k] * cosine;
    out[2 * k + 1] = magnitude[k] * sine;
  }
}

void sines(std::span<const float> phases, std::span<float> sines) noexcept {
  const std::size_t count = phases.size();
  if (sines.size() != count) std::abort();
  const float* phase = phases.data();
  float* out = sines.data();
  std::size_t k = 0;
  for (; k + kPolarLanes <= count; k += kPolarLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kPolarLanes; ++j) {
      float sine = 0.0f;
      float cosine = 0.0f;
      polar_direction(phase[j], sine, cosine);
      out[j] = sine;
    }
  }
  for (; k < count; ++k) {
    float sine = 0.0f;
    float cosine = 0.0f;
    polar_direction(phase[k], sine, cosine);
    out[k] = sine;
  }
}

}  // namespace kivo::dsp
