#pragma once
// One-pole smoothing coefficients and the denormal flush shared by the graph's analysis and
// stereo steps. Allocates nothing.

#include <algorithm>
#include <cmath>

namespace kivo::dsp {

// c = 1 - exp(-1 / max(seconds * rate, 0.001)): the step toward a target per sample for a time
// constant of `seconds` at `rate` Hz.
inline float one_pole_coef(double seconds, double rate) noexcept {
  return static_cast<float>(1.0 - std::exp(-1.0 / std::max(seconds * rate, 0.001)));
}

// Values below 1e-20 in magnitude become 0, so smoothed powers never sink into denormals.
inline float flush_tiny(float value) noexcept { return std::fabs(value) < 1e-20f ? 0.0f : value; }

}  // namespace kivo::dsp
