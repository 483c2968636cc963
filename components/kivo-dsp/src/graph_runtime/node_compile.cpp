/*
 * Compiles a node tree, looked up by id, into flat tables in the GraphBuilder: ops, effects,
 * gains, delay lines, bindings and plan nodes. compile_graph_node picks the function for a node,
 * and those functions call it again for children and side inputs. A node finds its input in the
 * register `target` and leaves its output there, so a Serial chain needs no copies, while side
 * inputs, parallel branches and dry paths borrow registers. A refusal returns at once, and what
 * was already pushed stays in the builder.
 */
#include "graph_runtime/graph_builder.h"

#include <cassert>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"
#include "kivo-dsp/source_factory.h"

namespace kivo::dsp::runtime {
namespace {

std::unexpected<PresetValidationError> refuse(PresetErrorKind kind, std::string message) {
  return std::unexpected(PresetValidationError{kind, std::move(message)});
}

// The cast keeps the low 16 bits, so an index must stay below 65536 to remain unique.
std::uint16_t index16(std::size_t index) { return static_cast<std::uint16_t>(index); }

// Records only where the line starts. The parent's plan node is pushed after its children, so the
// caller fills in `to_node` once that index exists.
std::uint16_t add_delay_line(GraphBuilder& b, std::uint16_t child) {
  DelayLine line;
  line.from_node = child;
  b.delay_lines.push_back(std::move(line));
  return index16(b.delay_lines.size() - 1);
}

// The effect gets its parameters (always a copy of the node's) and its enabled state, joins the
// effect list under the node's id and is bound; the returned index is its effect index.
std::expected<std::uint16_t, PresetValidationError> place_effect(GraphBuilder& b, std::unique_ptr<Effect> effect,
                                                                 const std::string& id,
                                                                 const base::json::Value& params, bool bypass) {
  if (auto applied = effect->set_params(params); !applied) {
    return refuse(PresetErrorKind::InvalidParams, applied.error().text());
  }
  effect->set_enabled(!bypass);
  const std::uint16_t index = index16(b.effects.size());
  // Asked here because the next statement moves `effect` away.
  const bool wants_context = effect->wants_graph_context();
  b.effects.push_back(std::make_unique<IdentifiedEffect>(id, std::move(effect)));

  const std::optional<std::uint16_t> upstream = b.snapshot_upstream_node();
  if (b.analysis_needed && upstream && wants_context) {
    b.context_nodes.push_back(*upstream);
    // The feed is pushed before the caller adds the effect's run op, so the context comes first in
    // the op list.
    b.ops.push_back(plan_op::ContextFeed{index, index16(b.context_nodes.size() - 1)});
  }
  b.node_bindings.push_back(NodeBinding{id, index, upstream});
  return index;
}

Compiled compile_effect(GraphBuilder& b, const GraphNode::Effect& node, std::uint8_t target) {
  std::optional<std::uint8_t> side;
  if (!node.inputs.empty()) {
    side = b.take_register();
    // The side path starts from the signal before this effect, and the copy keeps its nodes from
    // overwriting `target`.
    b.ops.push_back(plan_op::Copy{target, *side});
    // Only the first input in name order is wired; validation allows one.
    if (auto compiled = compile_graph_node(b, node.inputs.begin()->second, *side); !compiled) return compiled;
  }
  std::unique_ptr<Effect> effect = create_effect(node.type);
  // The second factory is asked only when the first returns null, so a type known to both comes
  // from the first.
  if (!effect) effect = create_v2_effect(node.type);
  if (!effect) return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown effect '{}'", node.type));
  auto index = place_effect(b, std::move(effect), node.id, node.params, node.bypass);
  if (!index) return std::unexpected(std::move(index.error()));
  if (side) {
    b.ops.push_back(plan_op::RunEffectWithSide{*index, target, *side});
    b.give_register(*side);
  } else {
    b.ops.push_back(plan_op::RunEffect{*index, target});
  }
  return b.push_plan_node(PlanNode{PlanNodeKind::EffectNode, *index, {}});
}

Compiled compile_source(GraphBuilder& b, const GraphNode::Source& node, std::uint8_t target) {
  std::unique_ptr<Effect> source = create_source(node.type);
  if (!source) return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown source '{}'", node.type));
  auto index = place_effect(b, std::move(source), node.id, node.params, node.bypass);
  if (!index) return std::unexpected(std::move(index.error()));
  b.ops.push_back(plan_op::RunEffect{*index, target});
  return b.push_plan_node(PlanNode{PlanNodeKind::EffectNode, *index, {}});
}

// `upstream` works as a stack of the plan nodes already passed. For children a, b, c, compiling c
// sees a and b on top of what enclosing chains pushed; the resize then drops both, so they do not
// leak into a sibling branch.
Compiled compile_serial(GraphBuilder& b, const GraphNode::Serial& node, std::uint8_t target) {
  const std::size_t upstream_before = b.upstream.size();
  PlanNode serial{PlanNodeKind::Serial, 0, {}};
  for (const std::string& child : node.children) {
    const Compiled compiled = compile_graph_node(b, child, target);
    if (!compiled) return compiled;
    serial.children.push_back(*compiled);
    b.upstream.push_back(*compiled);
  }
  b.upstream.resize(upstream_before);
  return b.push_plan_node(std::move(serial));
}

Compiled compile_parallel(GraphBuilder& b, const GraphNode::Parallel& node, std::uint8_t target) {
  const std::optional<std::uint16_t> upstream = b.snapshot_upstream_node();
  const std::uint8_t sum = b.take_register();
  const std::uint8_t branch_reg = b.take_register();
  // A recycled register may still hold another node's audio, so the sum has to start from silence.
  b.ops.push_back(plan_op::Clear{sum});
  PlanNode group{PlanNodeKind::Group, 0, {}};
  std::vector<std::uint16_t> lines;
  for (const ParallelBranch& branch : node.branches) {
    // Repeated for each branch, since the previous one left its own output in `branch_reg` while
    // `target` still holds the group's input.
    b.ops.push_back(plan_op::Copy{target, branch_reg});
    const Compiled child = compile_graph_node(b, branch.node, branch_reg);
    if (!child) return child;
    group.children.push_back(*child);
    const std::uint16_t line = add_delay_line(b, *child);
    lines.push_back(line);
    b.ops.push_back(plan_op::Delay{line, branch_reg});
    // Decibels to linear amplitude: -20 dB gives 10^-1 = 0.1, 0 dB gives 1.
    const auto gain = static_cast<float>(std::pow(10.0, branch.gain_db / 20.0));
    b.branch_gains.push_back(RampedGain{gain, gain, 0.0f, 0});
    // Pushed in step with `branch_gains`, so one index finds both the gain and the pan of a
    // branch.
    b.pans.push_back(static_cast<float>(branch.pan));
    const std::uint16_t gain_index = index16(b.branch_gains.size() - 1);
    b.branch_bindings.push_back(BranchBinding{node.id, branch.node, gain_index, upstream});
    b.ops.push_back(plan_op::BranchSum{gain_index, branch_reg, sum});
  }
  b.ops.push_back(plan_op::Copy{sum, target});
  b.give_register(branch_reg);
  b.give_register(sum);
  const std::uint16_t index = b.push_plan_node(std::move(group));
  for (const std::uint16_t line : lines) b.delay_lines[line].to_node = index;
  return index;
}

Compiled compile_blend(GraphBuilder& b, const GraphNode::Blend& node, std::uint8_t target) {
  const std::optional<std::uint16_t> upstream = b.snapshot_upstream_node();
  const std::uint8_t dry_reg = b.take_register();
  // Must come before the wet path is compiled, because that path overwrites `target`.
  b.ops.push_back(plan_op::Copy{target, dry_reg});
  // Without a dry node the copied input itself is the dry signal, and an empty plan node stands
  // for it so that the dry delay line still has a start.
  Compiled dry = node.dry ? compile_graph_node(b, *node.dry, dry_reg) : Compiled(b.push_plan_node(PlanNode{}));
  if (!dry) return dry;
  const Compiled wet = compile_graph_node(b, node.wet, target);
  if (!wet) return wet;
  const std::uint16_t dry_line = add_delay_line(b, *dry);
  const std::uint16_t wet_line = add_delay_line(b, *wet);
  b.ops.push_back(plan_op::Delay{dry_line, dry_reg});
  b.ops.push_back(plan_op::Delay{wet_line, target});
  // The gains follow the clamped mix; the stored mix stays as the document gives it.
  b.blends.push_back(make_blend_gains(static_cast<float>(node.mix), node.curve));
  const std::uint16_t gains = index16(b.blends.size() - 1);
  b.blend_bindings.push_back(BlendBinding{node.id, gains, upstream});
  b.ops.push_back(plan_op::Blend{gains, target, dry_reg});
  b.give_register(dry_reg);
  const std::uint16_t index = b.push_plan_node(PlanNode{PlanNodeKind::Group, 0, {*dry, *wet}});
  b.delay_lines[dry_line].to_node = index;
  b.delay_lines[wet_line].to_node = index;
  return index;
}

}  // namespace

// Reuses the register returned last. `register_count` grows only when no returned register is
// free, so nested containers raise it while siblings share the same numbers.
std::uint8_t GraphBuilder::take_register() {
  if (!free_registers.empty()) {
    const std::uint8_t reg = free_registers.back();
    free_registers.pop_back();
    return reg;
  }
  // Graph validation bounds node count and nesting far below 8-bit register numbers.
  assert(register_count < 255);
  return ++register_count;
}

void GraphBuilder::give_register(std::uint8_t reg) { free_registers.push_back(reg); }

std::uint16_t GraphBuilder::push_plan_node(PlanNode node) {
  plan_nodes.push_back(std::move(node));
  return index16(plan_nodes.size() - 1);
}

std::optional<std::uint16_t> GraphBuilder::snapshot_upstream_node() {
  // With control present, each call adds a plan node holding its own copy of `upstream`, which
  // later pushes and the resize in compile_serial cannot alter. Otherwise no node is added.
  if (!control_present) return std::nullopt;
  return push_plan_node(PlanNode{PlanNodeKind::Serial, 0, upstream});
}

// Linear search in which the first of duplicate ids wins. The pointer leads into `nodes`, and
// nested compile calls keep references through it, so `nodes` must not change during a compile.
const GraphNode* GraphBuilder::find_node(std::string_view id) const {
  for (const GraphNode& node : nodes) {
    if (node.id() == id) return &node;
  }
  return nullptr;
}

std::unexpected<PresetValidationError> missing_node(std::string_view id) {
  return refuse(PresetErrorKind::Invalid, fmt::format("missing node '{}'", id));
}

Compiled compile_graph_node(GraphBuilder& builder, std::string_view id, std::uint8_t target) {
  const GraphNode* node = builder.find_node(id);
  if (!node) return missing_node(id);
  // Leaves are excluded: a bypassed effect or source is still built, only disabled, and keeps its
  // effect index and binding.
  const bool container = !std::holds_alternative<GraphNode::Effect>(node->node) &&
                         !std::holds_alternative<GraphNode::Source>(node->node);
  // A bypassed container passes its register through untouched and builds nothing below it.
  if (container && node->bypass()) return builder.push_plan_node(PlanNode{});
  // The final else takes whatever type is left, so a new node type without its own test would be
  // handed to compile_blend.
  return std::visit(
      [&](const auto& n) -> Compiled {
        using Node = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<Node, GraphNode::Effect>) return compile_effect(builder, n, target);
        else if constexpr (std::is_same_v<Node, GraphNode::Source>) return compile_source(builder, n, target);
        else if constexpr (std::is_same_v<Node, GraphNode::Serial>) return compile_serial(builder, n, target);
        else if constexpr (std::is_same_v<Node, GraphNode::Parallel>) return compile_parallel(builder, n, target);
        else return compile_blend(builder, n, target);
      },
      node->node);
}

}  // namespace kivo::dsp::runtime
