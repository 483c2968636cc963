#pragma once
// What both vocoders share beside the speech gate: the built-in band-limited sawtooth carrier, the
// split of a block at the end of a shorter carrier, and the saturating sample counts of their
// rate-dependent lengths.
//
// Inline and allocation-free; safe on the audio thread.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "helpers/level_math.h"

namespace kivo::dsp {

// trunc(value) as an unsigned 32-bit count, saturating at both ends (negative and NaN give 0).
inline std::uint32_t truncated_u32(float value) noexcept {
  const std::uint64_t n = count_from_float(value);
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Advances the sawtooth phase (0 <= phase < 1) by dt (a fraction of the rate, 1e-6..0.49) and
// returns the next sample, peak 0.5, with the polynomial band-limiting step around the wrap.
inline float fallback_saw_step(float& phase, float dt) noexcept {
  phase += dt;
  if (phase >= 1.0f) phase -= 1.0f;
  const float t = phase;
  float b = 0.0f;
  if (t < dt) {
    const float u = t / dt;
    b = 2.0f * u - u * u - 1.0f;
  } else if (t > 1.0f - dt) {
    const float u = (t - 1.0f) / dt;
    b = u * u + 2.0f * u + 1.0f;
  }
  return ((2.0f * t - 1.0f) - b) * 0.5f;
}

// Runs `block(samples, carrier or null)` on the first min(block, carrier) samples with the carrier
// and, when the carrier is shorter, on the rest without: two blocks of their own.
template <class Block>
void split_at_carrier_end(std::span<float> samples, std::optional<std::span<const float>> carrier,
                          Block&& block) noexcept {
  if (!carrier) {
    block(samples, nullptr);
    return;
  }
  const std::size_t with = std::min(samples.size(), carrier->size());
  block(samples.first(with), carrier->data());
  if (with < samples.size()) block(samples.subspan(with), nullptr);
}

}  // namespace kivo::dsp
