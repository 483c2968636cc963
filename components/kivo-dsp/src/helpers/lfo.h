#pragma once
// The low-frequency oscillator pieces of the modulation effects (chorus, flanger, phaser) and the
// tremolo. A phase is held in cycles; a rate in Hz divided by the sample rate is the increment per
// sample.

#include <cmath>
#include <concepts>

namespace kivo::dsp {

// The phase after one sample: the floating-point remainder of (phase + increment) / 1. The remainder
// keeps the sign of the dividend, so a negative rate runs the phase through (-1, 0].
// Inline for a sum inside (-2, 2), where that remainder is one exact addition or subtraction of a
// cycle (the maths library's remainder costs a call per voice and sample); std::fmod beyond.
template <std::floating_point T>
T advance_lfo_phase(T phase, T increment) noexcept {
  const T sum = phase + increment;
  if (sum >= T{1} && sum < T{2}) return sum - T{1};
  if (sum <= T{-1} && sum > T{-2}) return std::copysign(sum + T{1}, sum);
  if (sum > T{-1} && sum < T{1}) return sum;
  return std::fmod(sum, T{1});
}

// A phase of (-1, 1) as the same point of the cycle in [0, 1]: a negative phase is shifted up by
// one cycle (a tiny negative phase may round to exactly 1). The sine needs no such shift, but wave
// shapes defined on one cycle from 0 to 1 do, so that a negative rate plays the same wave
// backwards instead of leaving its range.
template <std::floating_point T>
T lfo_cycle_position(T phase) noexcept {
  return phase < T{0} ? phase + T{1} : phase;
}

// The triangle of one cycle from 0 to 1: 0 at the cycle's start and end, 1 at its middle.
template <std::floating_point T>
T lfo_triangle(T phase) noexcept {
  const T position = lfo_cycle_position(phase);
  return T{2} * position < T{1} ? T{2} * position : T{2} - T{2} * position;
}

}  // namespace kivo::dsp
