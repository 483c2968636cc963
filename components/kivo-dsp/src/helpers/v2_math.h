#pragma once
// The numeric conventions every second-generation effect shares, in the exact forms their results
// depend on: decibels to gain as 10^(0.05 dB) in single precision, one-pole coefficients from a
// time constant, rounded and truncated sample counts, and the flush of tiny states.
//
// Inline and allocation-free; safe on the audio thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "helpers/level_math.h"

namespace kivo::dsp {

// Filter states, envelopes and output samples below this magnitude are stored as 0.
inline constexpr float kTinyValue = 1e-20f;

inline float flush_tiny(float value) noexcept { return std::fabs(value) < kTinyValue ? 0.0f : value; }

// The graph hands effects finite samples only; a sample that is not finite anyway counts as
// silence, so it cannot poison filter states and envelopes for the rest of the stream.
inline float finite_or_zero(float sample) noexcept { return std::isfinite(sample) ? sample : 0.0f; }

inline float gain_from_db(float db) noexcept { return std::pow(10.0f, 0.05f * db); }

// 1 - exp(-1 / max(t_ms x 0.001 x rate, 0.001)): the per-sample one-pole coefficient of a time
// constant of `t_ms` milliseconds.
inline float one_pole_coefficient(float t_ms, float sample_rate) noexcept {
  return 1.0f - std::exp(-1.0f / std::max(t_ms * 0.001f * sample_rate, 0.001f));
}

// round(value) as an unsigned count (halves away from zero), 0 for negative values and NaN.
inline std::uint64_t rounded_count(float value) noexcept { return count_from_float(std::round(value)); }

// One step of a one-pole glide from `current` toward `target`, landing exactly on the target once
// a step no longer changes the value or comes within 1e-6 of it.
inline float glide_toward(float current, float target, float coefficient) noexcept {
  const float next = current + (target - current) * coefficient;
  if (next == current || std::fabs(target - next) < 1e-6f) return target;
  return next;
}

// The rates a chain runs at: 8000..192000 Hz.
inline bool is_supported_rate(std::uint32_t sample_rate) noexcept {
  return sample_rate >= 8000 && sample_rate <= 192000;
}

// A block at a rate outside the chain's comes out as zeros; true when `samples` was silenced for
// that reason.
inline bool silence_unsupported_rate(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (is_supported_rate(sample_rate)) return false;
  std::fill(samples.begin(), samples.end(), 0.0f);
  return true;
}

// Frequencies handed to a filter design stay within [5, 0.49 x rate].
inline float clamp_corner_hz(float frequency_hz, float sample_rate) noexcept {
  return std::clamp(frequency_hz, 5.0f, 0.49f * sample_rate);
}

}  // namespace kivo::dsp
