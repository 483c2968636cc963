/*
 * Maps a shape, frequency and Q to the coefficients and output weights that `tick` applies.
 */
#include "helpers/state_variable_filter.h"

#include <numbers>

namespace kivo::dsp {

void StateVariableFilter::design(FilterShape shape, float frequency_hz, float sample_rate, float q,
                                 float gain_db) noexcept {
  const float g0 = std::tan(std::numbers::pi_v<float> * frequency_hz / sample_rate);
  // Dividing by 40 makes a the square root of the linear gain: 6 dB gives a = 1.41 and a * a =
  // 2.0.
  const float a = std::pow(10.0f, gain_db / 40.0f);
  float g = g0;
  k = 1.0f / q;
  switch (shape) {
    case FilterShape::LowPass:
      m0 = 0.0f, m1 = 0.0f, m2 = 1.0f;
      break;
    case FilterShape::HighPass:
      m0 = 1.0f, m1 = -k, m2 = -1.0f;
      break;
    case FilterShape::BandPass:
      m0 = 0.0f, m1 = 1.0f, m2 = 0.0f;
      break;
    case FilterShape::Bell:
      // Set before m1, which uses it: bp peaks at x / k, so the centre gain is a * a.
      k = 1.0f / (q * a);
      m0 = 1.0f, m1 = k * (a * a - 1.0f), m2 = 0.0f;
      break;
    case FilterShape::LowShelf:
      g = g0 / std::sqrt(a);
      m0 = 1.0f, m1 = k * (a - 1.0f), m2 = a * a - 1.0f;
      break;
    case FilterShape::HighShelf:
      g = g0 * std::sqrt(a);
      m0 = a * a, m1 = k * (1.0f - a) * a, m2 = 1.0f - a * a;
      break;
  }
  // Must follow the switch, which may change g and k.
  a1 = 1.0f / (1.0f + g * (g + k));
  a2 = g * a1;
  a3 = g * a2;
}

}  // namespace kivo::dsp
