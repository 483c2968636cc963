#include "fft/polar.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "simd/simd_clones.h"

// Compiled on its own with -fno-trapping-math -fno-math-errno (effects.cmake): the selects below
// then become vector blends and sqrt a vector instruction. Neither flag changes a result.
//
// The frame-long functions are built for AVX2 as well and chosen at load time where the processor
// has it, eight bins to a register instead of four. That build has no fused multiply-add, so both
// give the same results.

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

// ln(x): x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln(m) = ln(1 + f) a degree-9 polynomial in f,
// e ln 2 added in two parts. Subnormal inputs are scaled up by 2^23 first.
inline float natural_log(float x) noexcept {
  constexpr float kSmallestNormal = std::numeric_limits<float>::min();
  const bool is_subnormal = x < kSmallestNormal;
  const float scaled = is_subnormal ? x * 8388608.0f : x;
  const auto bits = std::bit_cast<std::int32_t>(scaled);
  std::int32_t e = ((bits >> 23) & 0xff) - 126 - (is_subnormal ? 23 : 0);
  float f = std::bit_cast<float>((bits & 0x007fffff) | 0x3f000000);  // in [0.5, 1)
  const bool is_low = f < 0.707106781186547524f;
  e -= is_low ? 1 : 0;
  f = is_low ? f + f - 1.0f : f - 1.0f;
  const float z = f * f;
  float y = 7.0376836292e-2f;
  y = y * f - 1.1514610310e-1f;
  y = y * f + 1.1676998740e-1f;
  y = y * f - 1.2420140846e-1f;
  y = y * f + 1.4249322787e-1f;
  y = y * f - 1.6668057665e-1f;
  y = y * f + 2.0000714765e-1f;
  y = y * f - 2.4999993993e-1f;
  y = y * f + 3.3333331174e-1f;
  y *= f * z;
  const auto fe = static_cast<float>(e);
  y += -2.12194440e-4f * fe;
  y += -0.5f * z;
  float result = f + y + 0.693359375f * fe;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (!(x > 0.0f)) result = x == 0.0f ? -kInfinity : std::numeric_limits<float>::quiet_NaN();
  if (x == kInfinity) result = x;
  return result;
}

// exp(x) = 2^n exp(r) with n the nearest whole number to x / ln 2 and |r| <= ln 2 / 2 (ln 2 in
// two parts), exp(r) a degree-7 polynomial; 2^n applied as two factors so that the results near
// overflow and in the subnormal range come out as the multiplication rounds them.
inline float exponential(float x) noexcept {
  const bool is_number = x == x;
  const float clamped = is_number ? std::min(std::max(x, -104.0f), 89.0f) : 0.0f;
  const float t = clamped * 1.44269504088896341f;
  const auto n = static_cast<std::int32_t>(t + std::copysign(0.5f, t));
  const auto fn = static_cast<float>(n);
  const float r = (clamped - fn * 0.693359375f) - fn * -2.12194440e-4f;
  const float z = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * z + r + 1.0f;
  const std::int32_t half = n >> 1;
  const std::int32_t rest = n - half;
  const float result = p * std::bit_cast<float>((half + 127) << 23) * std::bit_cast<float>((rest + 127) << 23);
  // NaN passes through; a bit mask where a select would keep the AVX2 build from vectorising.
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(is_number);
  const std::uint32_t bits = (std::bit_cast<std::uint32_t>(result) & keep) | (std::bit_cast<std::uint32_t>(x) & ~keep);
  return std::bit_cast<float>(bits);
}

}  // namespace

KIVO_AVX2_CLONES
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

KIVO_AVX2_CLONES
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

KIVO_AVX2_CLONES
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

KIVO_AVX2_CLONES
void natural_logs(std::span<const float> values, std::span<float> results) noexcept {
  const std::size_t count = values.size();
  if (results.size() != count) std::abort();
  const float* in = values.data();
  float* out = results.data();
  std::size_t k = 0;
  for (; k + kPolarLanes <= count; k += kPolarLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kPolarLanes; ++j) out[j] = natural_log(in[j]);
  }
  for (; k < count; ++k) out[k] = natural_log(in[k]);
}

KIVO_AVX2_CLONES
void exponentials(std::span<const float> values, std::span<float> results) noexcept {
  const std::size_t count = values.size();
  if (results.size() != count) std::abort();
  const float* in = values.data();
  float* out = results.data();
  std::size_t k = 0;
  for (; k + kPolarLanes <= count; k += kPolarLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kPolarLanes; ++j) out[j] = exponential(in[j]);
  }
  for (; k < count; ++k) out[k] = exponential(in[k]);
}

}  // namespace kivo::dsp
