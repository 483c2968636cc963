#pragma once
// The signal pieces the three sources share: the PolyBLEP sawtooth, phase advance, white noise
// from the 32-bit xorshift generator, and the coefficients of a trapezoidal state-variable filter
// tuned by corner and damping.
//
// Inline and allocation-free; safe on the audio thread.

#include <cmath>
#include <cstdint>
#include <numbers>

#include "helpers/state_variable_filter.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

// The band-limited sawtooth of a phase in [0, 1) advancing by `dt` per sample (0 < dt < 0.5):
// 2p - 1 minus a polynomial step correction around the wrap (V. Välimäki, "Discrete-time synthesis
// of the sawtooth waveform with reduced aliasing", IEEE SPL 2005).
inline float polyblep_saw(float phase, float dt) noexcept {
  float correction = 0.0f;
  if (phase < dt) {
    const float t = phase / dt;
    correction = 2.0f * t - t * t - 1.0f;
  } else if (phase > 1.0f - dt) {
    const float t = (phase - 1.0f) / dt;
    correction = t * t + 2.0f * t + 1.0f;
  }
  return 2.0f * phase - 1.0f - correction;
}

// Adds the increment and wraps once at 1.
inline void advance_phase(float& phase, float increment) noexcept {
  phase += increment;
  if (phase >= 1.0f) phase -= 1.0f;
}

// x minus 1 when x reached 1: the wrap of a phase plus an offset below 1.
inline float wrapped_phase(float x) noexcept { return x >= 1.0f ? x - 1.0f : x; }

// The next white-noise value, uniform in [-1, 1): the top 24 bits of the generator's new state.
inline float white_noise(Xorshift32& random) noexcept {
  return static_cast<float>(random.next() >> 8) * 0x1p-24f * 2.0f - 1.0f;
}

// Sets the section's coefficients for a corner `fc` (Hz, already limited by the caller) and
// damping `k` (1 / Q), with the output weights m0 x + m1 band + m2 low. The states stay as they are.
inline void tune_filter(StateVariableFilter& filter, float fc, float sample_rate, float k, float m0, float m1,
                        float m2) noexcept {
  const float g = std::tan(std::numbers::pi_v<float> * fc / sample_rate);
  filter.a1 = 1.0f / (1.0f + g * (g + k));
  filter.a2 = g * filter.a1;
  filter.a3 = g * filter.a2;
  filter.m0 = m0;
  filter.m1 = m1;
  filter.m2 = m2;
  filter.k = k;
}

// One step of the section returning its band-pass output; the states advance as in `tick`.
inline float filter_band(StateVariableFilter& filter, float x) noexcept {
  const float t = x - filter.ic2;
  const float band = filter.a1 * filter.ic1 + filter.a2 * t;
  const float low = filter.ic2 + filter.a2 * filter.ic1 + filter.a3 * t;
  filter.ic1 = std::fabs(2.0f * band - filter.ic1) < 1e-20f ? 0.0f : 2.0f * band - filter.ic1;
  filter.ic2 = std::fabs(2.0f * low - filter.ic2) < 1e-20f ? 0.0f : 2.0f * low - filter.ic2;
  return band;
}

}  // namespace kivo::dsp
