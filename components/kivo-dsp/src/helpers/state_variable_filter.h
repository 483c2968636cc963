#pragma once
// The trapezoidal state-variable filter section of the second-generation dynamics and tone effects
// (A. Simper, "Linear trapezoidal integrated state variable filter", Cytomic 2013). It stays stable
// and in tune when its coefficients change between blocks, and one section gives every shape
// through three output weights: out = m0 x + m1 bp + m2 lp.
//
//   StateVariableFilter hp;
//   hp.design(FilterShape::HighPass, 100.0f, 48000.0f, 0.707f, 0.0f);
//   for (float& x : block) x = hp.tick(x);
//
// `design` takes a frequency the caller has already limited (the effects clamp it to
// [5, 0.49 x rate]) and a positive Q; it leaves the states alone. At gain_db 0 the Bell and shelf
// shapes pass their input unchanged. States below 1e-20 are stored as 0.
//
// Inline tick, allocation-free; safe on the audio thread.

#include <cmath>
#include <cstdint>

namespace kivo::dsp {

enum class FilterShape : std::uint8_t {
  LowPass = 0,
  HighPass = 1,
  BandPass = 2,  // gain Q at the centre frequency
  Bell = 3,
  LowShelf = 4,
  HighShelf = 5,
};

struct StateVariableFilter {
  float ic1 = 0.0f;
  float ic2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  float a3 = 0.0f;
  float m0 = 0.0f;
  float m1 = 0.0f;
  float m2 = 0.0f;
  float k = 0.0f;

  // Sets the coefficients, weights and damping for the shape; `gain_db` is read by the Bell and
  // shelf shapes only.
  void design(FilterShape shape, float frequency_hz, float sample_rate, float q, float gain_db) noexcept;

  float tick(float x) noexcept {
    const float t = x - ic2;
    const float bp = a1 * ic1 + a2 * t;
    const float lp = ic2 + a2 * ic1 + a3 * t;
    ic1 = flushed(2.0f * bp - ic1);
    ic2 = flushed(2.0f * lp - ic2);
    return m0 * x + m1 * bp + m2 * lp;
  }

  void clear() noexcept {
    ic1 = 0.0f;
    ic2 = 0.0f;
  }

 private:
  static float flushed(float v) noexcept { return std::fabs(v) < 1e-20f ? 0.0f : v; }
};

}  // namespace kivo::dsp
