#pragma once
// Setting one value of a running graph plan as a live edit of its document does: the value is
// clamped to the document's range, a gain or mix glides there over 32 samples from where it is
// (`runtime::retarget_ramp`), and the control bindings that drive it take it as their new base,
// so that modulators and macros go on around it instead of starting again. Allocates nothing;
// under the chain's exclusive access (the audio thread may call these).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "graph/binding_rebase.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp::runtime {

inline float plan_db_to_linear(double gain_db) noexcept { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

inline void rebase_plan_value(GraphPlan& plan, ControlRoute route, std::optional<std::uint16_t> index,
                              double value) noexcept {
  if (plan.controls) rebase_bindings(*plan.controls, route, index, std::nullopt, static_cast<float>(value));
}

// `gain` is a position in `plan.branch_gains`; -60..12 dB.
inline void set_plan_branch_gain_db(GraphPlan& plan, std::uint16_t gain, double gain_db) noexcept {
  const double clamped = std::clamp(gain_db, -60.0, 12.0);
  retarget_ramp(plan.branch_gains[gain], plan_db_to_linear(clamped));
  rebase_plan_value(plan, ControlRoute::BranchGainDb, gain, clamped);
}

// `gains` is a position in `plan.blends`; 0..1, dry and wet along the blend's curve.
inline void set_plan_blend_mix(GraphPlan& plan, std::uint16_t gains, double mix) noexcept {
  const double clamped = std::clamp(mix, 0.0, 1.0);
  BlendGains& blend = plan.blends[gains];
  blend.mix = static_cast<float>(clamped);
  const float m = blend.mix;
  const bool equal_power = blend.curve == BlendCurve::EqualPower;
  const float half_pi = std::numbers::pi_v<float> / 2.0f;
  retarget_ramp(blend.dry, equal_power ? std::cos(m * half_pi) : 1.0f - m);
  retarget_ramp(blend.wet, equal_power ? std::sin(m * half_pi) : m);
  rebase_plan_value(plan, ControlRoute::BlendMix, gains, clamped);
}

// -60..24 dB; a control-set output gain forces the output limiter on.
inline void set_plan_output_gain_db(GraphPlan& plan, double gain_db) noexcept {
  plan.limiter_forced_by_control = true;
  const double clamped = std::clamp(gain_db, -60.0, 24.0);
  retarget_ramp(plan.output_gain, clamped == 0.0 ? 1.0f : plan_db_to_linear(clamped));
  rebase_plan_value(plan, ControlRoute::OutputGainDb, std::nullopt, clamped);
}

// -48 dB up to 0 dB (6 dB for a fixed-level path); nothing without a clarity path.
inline void set_plan_clarity_level_db(GraphPlan& plan, double level_db) noexcept {
  if (!plan.clarity) return;
  const double clamped = std::clamp(level_db, -48.0, plan.clarity->fixed_level ? 6.0 : 0.0);
  plan.clarity->level_db = clamped;
  rebase_plan_value(plan, ControlRoute::ClarityLevelDb, std::nullopt, clamped);
}

}  // namespace kivo::dsp::runtime
