/*
 * Rewrites a plan's mono op list into one that also carries a side signal, and switches back on
 * request. The mono ops are walked in order, and a flag per register records whether it holds side
 * content at that point, so side steps are added only where there is something to carry. Along the
 * way the walk fills the stereo state that the new ops refer to by index. The finished list is
 * then swapped into the plan, with the mono list kept beside it for the way back.
 */
#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/stereo_stage.h"

namespace kivo::dsp {
namespace {

// Builds the stereo op list from the mono one, tracking which registers carry side content.
class SidePlanner {
 public:
  // One flag more than the plan has registers, because register 0 is the caller's block and has no
  // buffer there: two plan registers need flags 0 to 2. All flags start false, so the graph's
  // input counts as having no side content.
  SidePlanner(GraphPlan& plan, EffectList effects, StereoPlan& stereo)
      : plan_(plan), effects_(effects), stereo_(stereo), present_(plan.registers.size() + 1, false) {}

  std::vector<PlanOp> build(const std::vector<PlanOp>& mono) {
    for (const PlanOp& op : mono) std::visit([&](const auto& o) { visit(o); }, op);
    return std::move(ops_);
  }

  bool register0_present() const { return present_[0]; }

 private:
  // The plan's mono list overrides what the effect reports about itself.
  StereoClass stereo_class(std::uint16_t effect) const {
    const auto& mono = plan_.mono_effects;
    if (std::find(mono.begin(), mono.end(), effect) != mono.end()) return StereoClass::MonoOnly;
    return effects_[effect]->stereo_class();
  }

  void visit(const plan_op::RunEffect& o) {
    switch (stereo_class(o.effect)) {
      case StereoClass::MonoOnly:
        ops_.emplace_back(o);
        // The side content ends here; later steps treat this register's side samples as stale.
        present_[o.reg] = false;
        break;
      case StereoClass::NativeStereo: {
        effects_[o.effect]->set_stereo(true);
        // Read before the flag is set below, since SideNative must be told whether the side was
        // real or just cleared.
        const bool had_side = present_[o.reg];
        ops_.emplace_back(plan_op::SideSnapshot{o.effect, o.reg});
        if (!had_side) ops_.emplace_back(plan_op::SideClear{o.reg});
        ops_.emplace_back(plan_op::SideNative{o.effect, o.reg, had_side});
        ops_.emplace_back(o);
        present_[o.reg] = true;
        break;
      }
      case StereoClass::LinkedGain:
        // Without side content there is nothing to link, so the effect runs exactly as in the mono
        // plan.
        if (!present_[o.reg]) {
          ops_.emplace_back(o);
          break;
        }
        stereo_.linked.emplace_back();
        ops_.emplace_back(plan_op::SideSnapshot{o.effect, o.reg});
        ops_.emplace_back(o);
        // The index is that of the entry just added: 0 for the first linked effect, 1 for the
        // second.
        ops_.emplace_back(plan_op::SideLinkedGain{o.effect, o.reg, static_cast<std::uint16_t>(stereo_.linked.size() - 1)});
        break;
    }
  }
  void visit(const plan_op::RunEffectWithSide& o) {
    ops_.emplace_back(o);
    present_[o.main_reg] = false;
  }
  void visit(const plan_op::Copy& o) {
    if (present_[o.from_reg]) ops_.emplace_back(plan_op::SideCopy{o.from_reg, o.to_reg});
    // The flag is taken over even when false, which invalidates any older side content in the
    // target.
    present_[o.to_reg] = present_[o.from_reg];
    ops_.emplace_back(o);
  }
  void visit(const plan_op::Clear& o) {
    present_[o.reg] = false;
    ops_.emplace_back(o);
  }
  void visit(const plan_op::Delay& o) {
    if (present_[o.reg]) {
      std::optional<SideDelayLine>& line = stereo_.side_delay_lines[o.line];
      // The side line is created only when a register with side content reaches this delay;
      // otherwise the slot stays empty.
      if (!line) line.emplace();
      ops_.emplace_back(plan_op::SideDelay{o.line, o.reg});
    }
    ops_.emplace_back(o);
  }
  void visit(const plan_op::BranchSum& o) {
    // A gain without a pan entry counts as centred, and a pan of 1.5 is limited to 1. A pan other
    // than 0 gives the sum side content even when the branch has none.
    const float pan = o.gain < plan_.pans.size() ? std::clamp(plan_.pans[o.gain], -1.0f, 1.0f) : 0.0f;
    if (pan != 0.0f || present_[o.branch_reg]) {
      if (!present_[o.sum_reg]) ops_.emplace_back(plan_op::SideClear{o.sum_reg});
      ops_.emplace_back(plan_op::SideBranchSum{o.gain, o.branch_reg, o.sum_reg, present_[o.branch_reg], pan});
      present_[o.sum_reg] = true;
    }
    ops_.emplace_back(o);
  }
  void visit(const plan_op::Blend& o) {
    const bool wet = present_[o.wet_reg];
    const bool dry = present_[o.dry_reg];
    if (wet || dry) {
      // SideBlend takes both registers, so the one without side content is cleared first instead
      // of contributing stale samples.
      if (!wet) ops_.emplace_back(plan_op::SideClear{o.wet_reg});
      if (!dry) ops_.emplace_back(plan_op::SideClear{o.dry_reg});
      ops_.emplace_back(plan_op::SideBlend{o.blend, o.wet_reg, o.dry_reg});
      present_[o.wet_reg] = true;
    }
    ops_.emplace_back(o);
  }
  // Overload resolution prefers the non-template overloads above, so this catches just the op
  // types that have none of their own.
  template <class Op>
  void visit(const Op& o) {
    ops_.emplace_back(o);  // taps and context feeds see mid only; side steps never appear here
  }

  GraphPlan& plan_;
  EffectList effects_;
  StereoPlan& stereo_;
  std::vector<bool> present_;
  std::vector<PlanOp> ops_;
};

}  // namespace

// Enabling an already stereo plan or disabling a mono one changes nothing, so repeated calls don't
// stack side steps.
void instantiate_graph_plan(GraphPlan& plan, EffectList effects, bool enable) {
  if (enable) {
    if (plan.stereo) return;
    auto stereo = std::make_unique<StereoPlan>();
    // Must be sized before build, which indexes it by the mono op's line number.
    stereo->side_delay_lines.resize(plan.delay_lines.size());
    SidePlanner planner(plan, effects, *stereo);
    std::vector<PlanOp> ops = planner.build(plan.ops);
    stereo->side_registers.assign(plan.registers.size(), std::vector<float>(kRegisterSamples));
    stereo->scratch.assign(kRegisterSamples, 0.0f);
    stereo->mid_has_side = planner.register0_present();
    plan.mono_ops = std::exchange(plan.ops, std::move(ops));
    plan.stereo = std::move(stereo);
    return;
  }
  if (!plan.stereo) return;
  if (plan.mono_ops) plan.ops = std::move(*plan.mono_ops);
  plan.mono_ops.reset();
  plan.stereo.reset();
  for (const std::unique_ptr<Effect>& effect : effects) {
    if (effect->stereo_class() == StereoClass::NativeStereo) effect->set_stereo(false);
  }
}

}  // namespace kivo::dsp
