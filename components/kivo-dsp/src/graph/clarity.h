#pragma once
// The clarity path of a graph plan: a fourth-order Butterworth band (two high-pass and two
// low-pass biquad sections of the Audio EQ Cookbook, R. Bristow-Johnson) taken at a tap point,
// delayed to the end of the graph and mixed into the output at a fixed level or at a level
// relative to the output's smoothed power, limited to +12 dB. Allocates nothing.

#include <cstdint>
#include <span>

#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {

// Designs the sections for `sample_rate`, clears filter states, ring and powers and restarts the
// mix gain.
void prepare_clarity(ClarityState& clarity, std::uint32_t sample_rate) noexcept;

// Clears filter states, ring and powers and restarts the mix gain; keeps the design.
void reset_clarity(ClarityState& clarity) noexcept;

// Sets the ring's alignment delay; a change clears the ring.
void set_clarity_delay(ClarityState& clarity, std::uint64_t delay) noexcept;

// out := the band-limited input. `out` may alias `in`.
void clarity_filter(ClarityState& clarity, std::span<const float> in, std::span<float> out) noexcept;

// Passes the band in `band` through the ring and mixes it into `mid`.
void clarity_mix(ClarityState& clarity, std::span<float> mid, std::span<float> band,
                 std::uint32_t sample_rate) noexcept;

}  // namespace kivo::dsp
