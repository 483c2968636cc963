/*
 * Runs a compiled effect graph over blocks of audio in place. run_plan cuts the block into
 * sub-blocks, calls control_tick at tick boundaries while controls are animating, and passes each
 * piece to run_ops or to a caller's runner. run_ops walks the op list over the registers, then
 * applies clarity, output gain and the limiter in that order. Stereo is carried as mid and side;
 * side steps read the mid and gain state of their mono counterparts, so their place in the op list
 * matters. When a check finds a non-finite sample, the run stops and returns false with the block
 * partly processed.
 */
#include "kivo-dsp/graph_plan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <string_view>
#include <type_traits>
#include <utility>

#include "graph/clarity.h"
#include "graph/delay_ring.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/stereo_stage.h"

namespace kivo::dsp {
namespace {

// Must equal kTick in control_runtime.cpp: clocks, smoothing and ramps there assume that 32
// samples pass between ticks.
constexpr std::uint64_t kControlTickSamples = 32;

bool all_finite(std::span<const float> samples) noexcept {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

// The register `index` over the first `frames` samples; register 0 is the sub-block itself.
std::span<float> reg(GraphPlan& plan, std::span<float> block, std::uint8_t index) noexcept {
  if (index == 0) return block;
  assert(index <= plan.registers.size());
  // Register n is stored at registers[n - 1] and must be at least as long as the sub-block.
  return std::span<float>(plan.registers[index - 1]).first(block.size());
}

// Recomputes every node's latency (children first, as their indices are lower) and re-aligns the
// delay lines and the clarity ring; a line whose delay changes starts from silence.
void track_latency(GraphPlan& plan, EffectList effects) noexcept {
  assert(plan.node_latency.size() == plan.nodes.size());
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const PlanNode& node = plan.nodes[i];
    std::uint64_t latency = 0;
    switch (node.kind) {
      case PlanNodeKind::Empty:
        break;
      case PlanNodeKind::EffectNode: {
        const Effect& effect = *effects[node.effect];
        // run_ops skips a disabled effect, so it adds no latency.
        latency = effect.is_enabled() ? effect.latency_samples() : 0;
        break;
      }
      case PlanNodeKind::Serial:
        // Stages in series add up, while parallel branches take the slowest: 64 and 256 give 320
        // in a Serial node and 256 in a Group.
        for (std::uint16_t child : node.children) latency += plan.node_latency[child];
        break;
      case PlanNodeKind::Group:
        for (std::uint16_t child : node.children) latency = std::max(latency, plan.node_latency[child]);
        break;
    }
    plan.node_latency[i] = latency;
  }
  // How far `later` lags behind `earlier`, or 0 if it doesn't. The cap matters because
  // delay_through needs a ring longer than the delay.
  const auto lacking = [&](std::uint16_t later, std::uint16_t earlier) {
    const std::uint64_t a = plan.node_latency[later];
    const std::uint64_t b = plan.node_latency[earlier];
    return std::min(a > b ? a - b : 0, kMaxAlignmentDelaySamples);
  };
  for (DelayLine& line : plan.delay_lines) {
    const std::uint64_t delay = lacking(line.to_node, line.from_node);
    if (delay != line.delay) {
      // After a change the old samples would come out at the wrong time, so the ring is emptied.
      std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
      line.write_index = 0;
      line.delay = delay;
    }
  }
  if (plan.clarity) set_clarity_delay(*plan.clarity, lacking(plan.root_node, plan.clarity->tap_node));
}

// sum += gain * (scale * branch + extra), the gain advancing per sample; `extra` may be empty.
void branch_sum(RampedGain& gain, std::span<const float> branch, float scale, std::span<const float> extra,
                std::span<float> sum) noexcept {
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // With scale 1 and no extra this is the plain mono sum. For the side, scale is the pan and
    // extra the branch's own side: pan 0.5, mid 0.4 and side 0.1 give 0.3 before the gain.
    sum[i] += gain.next() * (scale * branch[i] + (extra.empty() ? 0.0f : extra[i]));
  }
}

// wet := dry_gain * dry + wet_gain * wet, both gains advancing per sample.
void blend_into(BlendGains& gains, std::span<const float> dry, std::span<float> wet) noexcept {
  for (std::size_t i = 0; i < wet.size(); ++i) {
    const float dry_gain = gains.dry.next();
    wet[i] = dry_gain * dry[i] + gains.wet.next() * wet[i];
  }
}

// The side of register `index` over the sub-block; register 0's side is the caller's side block.
std::span<float> side_reg(GraphPlan& plan, std::span<float> side, std::uint8_t index) noexcept {
  if (index == 0) return side;
  assert(plan.stereo && index <= plan.stereo->side_registers.size());
  return std::span<float>(plan.stereo->side_registers[index - 1]).first(side.size());
}

// One side step over the sub-block. False when a native-stereo effect produced a non-finite side.
bool run_side_op(GraphPlan& plan, EffectList effects, const PlanOp& op, std::span<float> block, std::span<float> side,
                 std::uint32_t rate) noexcept {
  // The caller has checked that plan.stereo exists. scratch is shared between steps, so a snapshot
  // lasts only until the next one or the output stage of the same sub-block.
  StereoPlan& stereo = *plan.stereo;
  const std::span<float> scratch = std::span<float>(stereo.scratch).first(block.size());
  return std::visit(
      [&](const auto& o) noexcept -> bool {
        using Op = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Op, plan_op::SideSnapshot>) {
          // Keeps the mid as it was before the effect, so it has to run ahead of the mono step
          // that overwrites the register.
          if (effects[o.effect]->is_enabled()) {
            const std::span<float> mid = reg(plan, block, o.reg);
            std::copy(mid.begin(), mid.end(), scratch.begin());
          }
        } else if constexpr (std::is_same_v<Op, plan_op::SideLinkedGain>) {
          const Effect& effect = *effects[o.effect];
          if (effect.is_enabled()) {
            // scratch holds the mid from before the effect and the register the mid after it, so
            // this step belongs after the mono one.
            linked_gain(stereo.linked[o.state], scratch, reg(plan, block, o.reg), side_reg(plan, side, o.reg),
                        effect.latency_samples(), rate);
          }
        } else if constexpr (std::is_same_v<Op, plan_op::SideNative>) {
          Effect& effect = *effects[o.effect];
          if (effect.is_enabled()) {
            const std::span<float> target = side_reg(plan, side, o.reg);
            // The effect is given the snapshot in scratch, not the mid register, so a SideSnapshot
            // must have filled it in this sub-block.
            effect.process_stereo(scratch, target, o.side_present, rate);
            return all_finite(target);
          }
        } else if constexpr (std::is_same_v<Op, plan_op::SideClear>) {
          const std::span<float> target = side_reg(plan, side, o.reg);
          std::fill(target.begin(), target.end(), 0.0f);
        } else if constexpr (std::is_same_v<Op, plan_op::SideCopy>) {
          const std::span<float> from = side_reg(plan, side, o.from_reg);
          std::copy(from.begin(), from.end(), side_reg(plan, side, o.to_reg).begin());
        } else if constexpr (std::is_same_v<Op, plan_op::SideDelay>) {
          std::optional<SideDelayLine>& line = stereo.side_delay_lines[o.line];
          if (line) {
            // The side follows the delay that track_latency chose for the mono line, and a change
            // clears it in the same way, so mid and side stay aligned.
            const std::uint64_t delay = std::min(plan.delay_lines[o.line].delay, kMaxAlignmentDelaySamples);
            if (delay != line->delay) {
              std::fill(line->buffer.begin(), line->buffer.end(), 0.0f);
              line->write_index = 0;
              line->delay = delay;
            }
            delay_through(line->buffer, line->write_index, line->delay, side_reg(plan, side, o.reg));
          }
        } else if constexpr (std::is_same_v<Op, plan_op::SideBranchSum>) {
          // Working on a copy reads the ramp without advancing it. This step must come before the
          // mono BranchSum, which moves the real gain.
          RampedGain gain = plan.branch_gains[o.gain];  // the values the mono step will use
          const std::span<const float> own = o.branch_side ? side_reg(plan, side, o.branch_reg) : std::span<float>{};
          branch_sum(gain, reg(plan, block, o.branch_reg), o.pan, own, side_reg(plan, side, o.sum_reg));
        } else if constexpr (std::is_same_v<Op, plan_op::SideBlend>) {
          // Copied for the same reason as the branch gain, so SideBlend has to precede its Blend.
          BlendGains gains = plan.blends[o.blend];  // the values the mono step will use
          blend_into(gains, side_reg(plan, side, o.dry_reg), side_reg(plan, side, o.wet_reg));
        }
        return true;
      },
      op);
}

// A new side step has to be listed here as well as in run_side_op; left out, it would reach the
// last case in run_ops and do nothing.
bool is_side_op(const PlanOp& op) noexcept {
  return std::holds_alternative<plan_op::SideSnapshot>(op) || std::holds_alternative<plan_op::SideLinkedGain>(op) ||
         std::holds_alternative<plan_op::SideNative>(op) || std::holds_alternative<plan_op::SideClear>(op) ||
         std::holds_alternative<plan_op::SideCopy>(op) || std::holds_alternative<plan_op::SideDelay>(op) ||
         std::holds_alternative<plan_op::SideBranchSum>(op) || std::holds_alternative<plan_op::SideBlend>(op);
}

// The operations, clarity mix, output gain, protection and final check over one sub-block. `side`
// is the side sub-block, empty without a side output.
bool run_ops(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
             std::uint32_t rate) noexcept {
  // Without a side output the side steps are skipped and the mono steps run as usual.
  const bool stereo = plan.stereo != nullptr && !side.empty();
  for (const PlanOp& op : plan.ops) {
    if (is_side_op(op)) {
      if (stereo && !run_side_op(plan, effects, op, block, side, rate)) return false;
      continue;
    }
    const bool ok = std::visit(
        [&](const auto& o) noexcept -> bool {
          using Op = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<Op, plan_op::RunEffect>) {
            Effect& effect = *effects[o.effect];
            // Returning true leaves the register untouched, so a disabled effect passes the signal
            // through and the run goes on.
            if (!effect.is_enabled()) return true;
            const std::span<float> target = reg(plan, block, o.reg);
            effect.process(target, rate);
            return all_finite(target);
          } else if constexpr (std::is_same_v<Op, plan_op::RunEffectWithSide>) {
            Effect& effect = *effects[o.effect];
            if (!effect.is_enabled()) return true;
            const std::span<float> target = reg(plan, block, o.main_reg);
            // Read with reg, so this is an ordinary register used as a second input, not the
            // stereo side.
            const std::span<const float> side_input = reg(plan, block, o.side_reg);
            effect.process_with_side_input(target, side_input, rate);
            return all_finite(target);
          } else if constexpr (std::is_same_v<Op, plan_op::Copy>) {
            const std::span<float> from = reg(plan, block, o.from_reg);
            std::copy(from.begin(), from.end(), reg(plan, block, o.to_reg).begin());
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::Clear>) {
            const std::span<float> target = reg(plan, block, o.reg);
            std::fill(target.begin(), target.end(), 0.0f);
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::Delay>) {
            DelayLine& line = plan.delay_lines[o.line];
            delay_through(line.buffer, line.write_index, line.delay, reg(plan, block, o.reg));
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::BranchSum>) {
            // Advances the real gain, after a side step may have read a copy of it.
            branch_sum(plan.branch_gains[o.gain], reg(plan, block, o.branch_reg), 1.0f, {}, reg(plan, block, o.sum_reg));
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::Blend>) {
            blend_into(plan.blends[o.blend], reg(plan, block, o.dry_reg), reg(plan, block, o.wet_reg));
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::ClarityTap>) {
            if (plan.clarity) {
              // The filtered tap waits in its own register until the mix after the op loop, so an
              // op that wrote to that register in between would change the mix. The filter runs
              // even while clarity is disabled.
              clarity_filter(*plan.clarity, reg(plan, block, o.reg),
                             reg(plan, block, plan.clarity->register_index));
            }
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::AnalysisTap>) {
            // control_tick runs before the sub-block, so modulators work from the analysis of
            // earlier sub-blocks, not of this one.
            if (plan.analysis) plan.analysis->analyse_block(reg(plan, block, o.reg), rate);
            return true;
          } else if constexpr (std::is_same_v<Op, plan_op::ContextFeed>) {
            Effect& effect = *effects[o.effect];
            if (!effect.is_enabled() || !plan.analysis) return true;
            // The context is taken as far back as the slot's node lags the tap: 300 samples
            // against 100 at the tap asks for 200. A node with less latency than the tap gets 0.
            const std::uint64_t own = plan.node_latency[plan.context_nodes[o.slot]];
            const std::uint64_t tap = plan.node_latency[plan.analysis_tap_node];
            plan.analysis->fill_context(own > tap ? own - tap : 0, block.size(), plan.context);
            effect.set_graph_context(plan.context);
            return true;
          } else {
            return true;  // side steps are handled above
          }
        },
        op);
    if (!ok) return false;
  }

  if (plan.clarity && plan.clarity->enabled) {
    clarity_mix(*plan.clarity, block, reg(plan, block, plan.clarity->register_index), rate);
  }
  const bool side_content = stereo && plan.stereo->mid_has_side;
  // With no side signal in the plan the caller gets silence instead of the old content of its side
  // buffer.
  if (!side.empty() && !side_content) std::fill(side.begin(), side.end(), 0.0f);
  if (!plan.output_gain.is_unity()) {
    if (side_content) {
      // The side uses a copy of the gain so that mid and side get the same ramp values; the mid
      // loop below then advances the real one.
      RampedGain same = plan.output_gain;
      for (float& sample : side) sample *= same.next();
    }
    for (float& sample : block) sample *= plan.output_gain.next();
  }
  // Decided anew for each sub-block, since a control tick can change the output gain.
  plan.protect = plan_needs_protection(plan, effects);
  if (plan.protect) {
    if (side_content) {
      const std::span<float> before = std::span<float>(plan.stereo->scratch).first(block.size());
      // The limiter overwrites the mid, so the earlier mid is kept for linked_gain, which takes
      // both along with the side. The op loop is over, so scratch is free for this.
      std::copy(block.begin(), block.end(), before.begin());
      plan.output_limiter->process(block, rate);
      linked_gain(plan.stereo->output_linked, before, block, side, plan.output_limiter->latency_samples(), rate);
    } else {
      plan.output_limiter->process(block, rate);
    }
  }
  return all_finite(block);
}

// Runs one block of any length as sub-blocks, each through `runner` when there is one.
bool run_sub_blocks(GraphPlan& plan, EffectList effects, std::span<float> mid, std::optional<std::span<float>> side,
                    std::uint32_t sample_rate, SubBlockRunner* runner) noexcept {
  assert(!side || side->size() >= mid.size());
  // Comes before the control ticks, as they read node_latency to work out the modulator offsets.
  if (plan.track_latency) track_latency(plan, effects);
  if (plan.clarity && plan.clarity->rate != sample_rate) prepare_clarity(*plan.clarity, sample_rate);
  std::size_t offset = 0;
  while (offset < mid.size()) {
    std::size_t length = std::min(kRegisterSamples, mid.size() - offset);
    if (plan.controls && plan.controls->animating()) {
      // While animating, sub-blocks stop at tick boundaries. At counter 40 the phase is 8, so no
      // tick runs and the length is at most 24; the next tick falls at 64.
      const std::uint64_t phase = plan.sample_counter % kControlTickSamples;
      if (phase == 0) control_tick(plan, effects, sample_rate);
      length = std::min<std::size_t>(length, kControlTickSamples - phase);
    }
    const std::span<float> block = mid.subspan(offset, length);
    const std::span<float> side_block = side ? side->subspan(offset, length) : std::span<float>{};
    // Advanced before the run, so a failed sub-block is counted too.
    plan.sample_counter += length;
    const bool ok = runner != nullptr ? runner->run_sub_block(plan, effects, block, side_block, sample_rate)
                                      : run_ops(plan, effects, block, side_block, sample_rate);
    if (!ok) return false;
    offset += length;
  }
  return true;
}

}  // namespace

// Starts from the current value, so a ramp that interrupts another causes no jump. From 0 to 1 in
// 32 samples the step is 0.03125; 0 samples sets the value at once.
void RampedGain::ramp_to(float new_target, std::uint32_t samples) noexcept {
  target = new_target;
  if (samples == 0) {
    current = new_target;
    step = 0.0f;
    remaining = 0;
    return;
  }
  step = (new_target - current) / static_cast<float>(samples);
  remaining = samples;
}

float RampedGain::next() noexcept {
  if (remaining > 0) {
    --remaining;
    // The last step assigns the target itself, because summed steps can round and
    // plan_needs_protection compares current exactly with 1.0.
    current = remaining == 0 ? target : current + step;
  }
  return current;
}

BlendGains make_blend_gains(float mix, BlendCurve curve) noexcept {
  BlendGains gains;
  gains.mix = mix;
  gains.curve = curve;
  // The mix is stored as given, but the gains use it clamped to 0..1. A mix of 0.5 gives two gains
  // of 0.5, or about 0.707 each with EqualPower, whose squares sum to 1.
  const float m = std::clamp(mix, 0.0f, 1.0f);
  float dry = 1.0f - m;
  float wet = m;
  if (curve == BlendCurve::EqualPower) {
    dry = std::cos(m * std::numbers::pi_v<float> / 2.0f);
    wet = std::sin(m * std::numbers::pi_v<float> / 2.0f);
  }
  // A ramp of zero length puts the gains at rest on their values from the first sample.
  gains.dry.ramp_to(dry, 0);
  gains.wet.ramp_to(wet, 0);
  return gains;
}

GraphPlan::GraphPlan() = default;
GraphPlan::GraphPlan(GraphPlan&&) noexcept = default;
GraphPlan& GraphPlan::operator=(GraphPlan&&) noexcept = default;
GraphPlan::~GraphPlan() = default;

// Builds a plain chain: effect i becomes op i and node i and works in register 0. The count must
// fit in 16 bits with one index left for the root. An empty list gives a root without children.
GraphPlan build_serial_plan(EffectList effects) {
  GraphPlan plan;
  PlanNode root{PlanNodeKind::Serial, 0, {}};
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    plan.ops.emplace_back(plan_op::RunEffect{index, 0});
    plan.nodes.push_back(PlanNode{PlanNodeKind::EffectNode, index, {}});
    plan.tail_effects.push_back(index);
    root.children.push_back(index);
  }
  // The root comes last, as track_latency needs children to have lower indices than their parent.
  plan.root_node = static_cast<std::uint16_t>(plan.nodes.size());
  plan.nodes.push_back(std::move(root));
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.output_limiter = create_effect("limiter");
  plan.auto_ordered = true;
  // Reads tail_effects and the output gain, so it comes after the loop that fills the chain.
  plan.protect = plan_needs_protection(plan, effects);
  return plan;
}

bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::uint32_t sample_rate) noexcept {
  return run_plan(plan, effects, mid, std::nullopt, sample_rate);
}

bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::optional<std::span<float>> side,
              std::uint32_t sample_rate) noexcept {
  return run_sub_blocks(plan, effects, mid, side, sample_rate, nullptr);
}

// The runner is called for each sub-block in place of run_ops, and its result decides whether the
// run goes on. It can call run_plan_sub_block for the standard processing.
bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::optional<std::span<float>> side,
              std::uint32_t sample_rate, SubBlockRunner& runner) noexcept {
  return run_sub_blocks(plan, effects, mid, side, sample_rate, &runner);
}

// Leaves out latency tracking, control ticks and the sample counter, which run_sub_blocks has
// dealt with before it calls a runner. The block must not be longer than a register.
bool run_plan_sub_block(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
                        std::uint32_t sample_rate) noexcept {
  return run_ops(plan, effects, block, side, sample_rate);
}

// Walks the tree afresh from the present state of the effects instead of reading node_latency. The
// rules mirror track_latency, so the two must change together.
std::uint64_t plan_latency(const GraphPlan& plan, EffectList effects, std::uint16_t node) noexcept {
  const PlanNode& n = plan.nodes[node];
  std::uint64_t latency = 0;
  switch (n.kind) {
    case PlanNodeKind::Empty:
      break;
    case PlanNodeKind::EffectNode: {
      const Effect& effect = *effects[n.effect];
      latency = effect.is_enabled() ? effect.latency_samples() : 0;
      break;
    }
    case PlanNodeKind::Serial:
      for (std::uint16_t child : n.children) latency += plan_latency(plan, effects, child);
      break;
    case PlanNodeKind::Group:
      for (std::uint16_t child : n.children) latency = std::max(latency, plan_latency(plan, effects, child));
      break;
  }
  return latency;
}

// An enabled limiter counts only with a known, finite ceiling at or below 0 dB: -1 passes, while
// +0.5 or no ceiling does not.
bool is_protective_limiter(const Effect& effect) noexcept {
  const std::string_view type = effect.type_id();
  if ((type != "limiter" && type != "true_peak_limiter") || !effect.is_enabled()) return false;
  const std::optional<float> ceiling_db = effect.output_ceiling_db();
  return ceiling_db && std::isfinite(*ceiling_db) && *ceiling_db <= 0.0f;
}

bool plan_needs_protection(const GraphPlan& plan, EffectList effects) noexcept {
  if (plan.limiter_forced_by_control || plan.limiter_always || plan.limiter_forced_by_container) return true;
  // Output gain and clarity act after the tail effects, so a limiter there can't bound their
  // result. Testing current as well means that a ramp still on its way to 1 counts.
  if (plan.output_gain.current != 1.0f || plan.output_gain.target != 1.0f) return true;
  if (plan.clarity && plan.clarity->enabled) return true;
  // The last enabled tail effect decides. If an equaliser is followed by a disabled limiter, the
  // equaliser is looked at and protection is needed; with nothing enabled it is needed too.
  for (auto it = plan.tail_effects.rbegin(); it != plan.tail_effects.rend(); ++it) {
    const Effect& effect = *effects[*it];
    if (!effect.is_enabled()) continue;
    return !is_protective_limiter(effect);
  }
  return true;
}

// Clears signal history but keeps the structure and the delay lengths, so an unchanged latency
// doesn't count as a change later. The effects of the chain are not reset here, only the plan's
// own output limiter.
void reset_plan(GraphPlan& plan) noexcept {
  for (DelayLine& line : plan.delay_lines) {
    std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
    line.write_index = 0;
  }
  for (std::vector<float>& r : plan.registers) std::fill(r.begin(), r.end(), 0.0f);
  if (plan.clarity) reset_clarity(*plan.clarity);
  if (plan.analysis) plan.analysis->reset();
  if (plan.controls) plan.controls->reset();
  if (plan.stereo) plan.stereo->reset();
  std::fill(plan.modulator_offsets.begin(), plan.modulator_offsets.end(), 0);
  plan.context = GraphContext{};
  // Phase 0 makes a tick run before the first new sample if there are controls, as their reset has
  // set dirty.
  plan.sample_counter = 0;
  if (plan.output_limiter) plan.output_limiter->reset();
}

}  // namespace kivo::dsp
