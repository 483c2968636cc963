#pragma once
// Conversions between the ten device sample formats and the engine's f32 samples.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kivo-base/audio_device.h"

namespace kivo::audio {

using base::audio::SampleFormat;

// Device sample -> f32, unclamped: integer formats scale by an exact power of two (a full-scale
// negative value gives exactly -1.0), unsigned formats are re-centred first, floats pass as they
// are (f64 rounded to the nearest f32).
template <class T>
constexpr float sample_to_f32(T x) noexcept {
  if constexpr (std::is_same_v<T, std::int8_t>) return static_cast<float>(x) * 0x1p-7f;
  else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(x) * 0x1p-15f;
  else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<float>(x) * 0x1p-31f;
  else if constexpr (std::is_same_v<T, std::int64_t>) return static_cast<float>(x) * 0x1p-63f;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return static_cast<float>(static_cast<int>(x) - 128) * 0x1p-7f;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return static_cast<float>(static_cast<std::int32_t>(x - 0x8000'0000u)) * 0x1p-31f;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return static_cast<float>(static_cast<std::int64_t>(x - 0x8000'0000'0000'0000ull)) * 0x1p-63f;
  else if constexpr (std::is_same_v<T, float>) return x;
  else return static_cast<float>(x);
}

// Truncation toward zero of v into [lo, hi], saturating; NaN gives 0.
template <class I>
constexpr I saturate_truncate(float v) noexcept {
  constexpr auto lo = static_cast<float>(std::numeric_limits<I>::min());
  constexpr auto hi = static_cast<float>(std::numeric_limits<I>::max());  // rounds up to 2^(n-1) for n >= 32
  if (!(v == v)) return 0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// f32 in [-1, 1] -> device sample: signed formats truncate x times 2^(bits-1) formed in single
// precision, saturating; unsigned formats add the midpoint to the signed value; floats pass.
template <class T>
constexpr T f32_to_sample(float x) noexcept {
  if constexpr (std::is_same_v<T, std::int8_t>) return saturate_truncate<std::int8_t>(x * 128.0f);
  else if constexpr (std::is_same_v<T, std::int16_t>) return saturate_truncate<std::int16_t>(x * 32768.0f);
  else if constexpr (std::is_same_v<T, std::int32_t>) return saturate_truncate<std::int32_t>(x * 0x1p31f);
  else if constexpr (std::is_same_v<T, std::int64_t>) return saturate_truncate<std::int64_t>(x * 0x1p63f);
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(f32_to_sample<std::int8_t>(x)) + 128u);
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(f32_to_sample<std::int16_t>(x)) + 32768u);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return static_cast<std::uint32_t>(f32_to_sample<std::int32_t>(x)) + 0x8000'0000u;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return static_cast<std::uint64_t>(f32_to_sample<std::int64_t>(x)) + 0x8000'0000'0000'0000ull;
  else if constexpr (std::is_same_v<T, float>) return x;
  else return static_cast<double>(x);
}

// Sample cleaning: NaN, infinite and subnormal values become 0.0, everything else is clamped to
// [-1, 1].
inline float clean_sample(float x) noexcept {
  if (!std::isfinite(x) || std::fpclassify(x) == FP_SUBNORMAL) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

// `out` becomes `samples`, each cleaned; allocates only when `out` must grow.
inline void clean_into(std::span<const float> samples, std::vector<float>& out) {
  out.clear();
  out.reserve(samples.size());
  for (const float x : samples) out.push_back(clean_sample(x));
}

// Calls f.template operator()<F>() with the compile-time format of `format`.
template <class Fn>
decltype(auto) with_format(SampleFormat format, Fn&& f) {
  switch (format) {
    case SampleFormat::kI8: return f.template operator()<SampleFormat::kI8>();
    case SampleFormat::kI16: return f.template operator()<SampleFormat::kI16>();
    case SampleFormat::kI32: return f.template operator()<SampleFormat::kI32>();
    case SampleFormat::kI64: return f.template operator()<SampleFormat::kI64>();
    case SampleFormat::kU8: return f.template operator()<SampleFormat::kU8>();
    case SampleFormat::kU16: return f.template operator()<SampleFormat::kU16>();
    case SampleFormat::kU32: return f.template operator()<SampleFormat::kU32>();
    case SampleFormat::kU64: return f.template operator()<SampleFormat::kU64>();
    case SampleFormat::kF32: return f.template operator()<SampleFormat::kF32>();
    case SampleFormat::kF64: break;
  }
  return f.template operator()<SampleFormat::kF64>();
}

inline constexpr std::string_view kWrongSampleType = "host supplied incorrect sample type";

}  // namespace kivo::audio
