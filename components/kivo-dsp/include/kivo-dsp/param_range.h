#pragma once
// The range check of one float parameter, shared by the effects and sound sources that refuse a
// value outside its range instead of clamping it.
//
//   if (auto ok = kivo::dsp::ensure_param_in_range("gain_db", p.gain_db, -48.0f, 12.0f); !ok) return ok;
//
// Succeeds when the value is finite and lies inside [min, max], both bounds allowed. Otherwise the
// error text is "<name> must be between <min> and <max>", the bounds written as the shortest plain
// decimal that reads back as the same 32-bit float, never in exponent form and without a ".0" for
// whole numbers ("-48", "12", "0.05"). NaN and both infinities always fail.
//
// Pure; any thread. Allocates only when it fails.

#include <string_view>

#include "kivo-base/error.h"

namespace kivo::dsp {

base::Result<void> ensure_param_in_range(std::string_view name, float value, float min, float max);

}  // namespace kivo::dsp
