#pragma once
// IEEE 754 binary16 conversions: the portable routines and the F16C ones, kept apart so tests can
// hold them against each other. Callers use to_half_tensor / half_to_f32 (tensors.h), which pick
// the hardware path when the processor has it.

#include <cstdint>
#include <span>

namespace kivo::core::half {

// Round to nearest, ties to even; overflow to infinity; NaN keeps its sign and the top ten bits of
// its payload and gets the quiet bit 0x0200.
std::uint16_t from_f32(float value);
// Exact; NaN keeps sign and payload (shifted up by 13 bits) and gets the quiet bit.
float to_f32(std::uint16_t bits);

// F16C present and usable (checked once per process).
bool has_f16c();

// Element-wise over equal-length spans; `hardware` requires has_f16c().
void convert_to_half(std::span<const float> in, std::span<std::uint16_t> out, bool hardware);
void convert_to_f32(std::span<const std::uint16_t> in, std::span<float> out, bool hardware);

}  // namespace kivo::core::half
