#pragma once
// The acceptance rule of a live single-parameter edit: the value must be finite and lie inside the
// effect's own range, bounds included. Nothing is clamped; a refused edit changes nothing.

#include <cmath>

namespace kivo::dsp {

inline bool is_accepted_live_value(float value, float min, float max) noexcept {
  return std::isfinite(value) && value >= min && value <= max;
}

}  // namespace kivo::dsp
