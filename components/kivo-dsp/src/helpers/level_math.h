#pragma once
// Level and count conversions shared by the effects, in single precision as their formulas ask.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kivo::dsp {

// 10^(db / 20): 0 dB is 1, -6.0206 dB about 0.5, -inf 0, a huge value infinity.
inline float db_to_linear(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

// A float as an unsigned count: truncated toward zero, 0 for negative values and NaN, the largest
// count for values beyond it.
inline std::uint64_t count_from_float(float value) noexcept {
  if (!(value > 0.0f)) return 0;
  constexpr float kLimit = 18446744073709551616.0f;  // 2^64
  if (value >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace kivo::dsp
