#pragma once
// Moving the base of control bindings when something outside the controls changes a controlled
// value (live edits, chain edits, planned graph edits): base, smoothed and last written value all
// take the new value and the runtime is marked dirty, so the next control tick re-evaluates macros
// and modulators around it. Allocates nothing; under the chain's exclusive access.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp::runtime {

// Rebases every binding with `route` (and, when given, `index`; for effect parameters also
// `param_key`); true when at least one moved, and then the runtime is dirty.
inline bool rebase_bindings(ControlRuntime& controls, ControlRoute route, std::optional<std::uint16_t> index,
                            std::optional<std::string_view> param_key, float value) noexcept {
  bool moved = false;
  for (ControlBinding& binding : controls.bindings) {
    if (binding.route != route) continue;
    if (index && binding.index != *index) continue;
    if (param_key && binding.param_key != *param_key) continue;
    binding.base = value;
    binding.current = value;
    binding.applied = value;
    moved = true;
  }
  if (moved) controls.dirty = true;
  return moved;
}

// Glides `gain` to `value` over 32 samples unless it already rests there.
inline void retarget_ramp(RampedGain& gain, float value) noexcept {
  if (value == gain.target && gain.remaining == 0) return;
  gain.target = value;
  gain.step = (gain.target - gain.current) * 0.03125f;
  gain.remaining = 32;
}

}  // namespace kivo::dsp::runtime
