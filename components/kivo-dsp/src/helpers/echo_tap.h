#pragma once
// The tap of an echo line, shared by the delay and the ducking echo: the distance in samples
// between the write position and the sample that is read back, for a circular line of `length`
// samples that is read before it is written.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "helpers/level_math.h"

namespace kivo::dsp {

// delay_ms x rate / 1000 samples, truncated toward zero (negative or NaN: 0, too large:
// saturated), at most length - 1 and at least 1: a delay of 0 ms still echoes one sample late.
// `length` is at least 1.
inline std::size_t echo_tap_samples(float delay_ms, float sample_rate, std::size_t length) noexcept {
  const std::uint64_t samples = std::min<std::uint64_t>(count_from_float(delay_ms / 1000.0f * sample_rate), length - 1);
  return samples == 0 ? 1 : static_cast<std::size_t>(samples);
}

// The index that holds the sample written `tap` samples before the one at `write_index`.
inline std::size_t echo_read_index(std::size_t write_index, std::size_t tap, std::size_t length) noexcept {
  return (write_index + length - tap) % length;
}

}  // namespace kivo::dsp
