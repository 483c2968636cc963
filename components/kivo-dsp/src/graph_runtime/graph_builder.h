#pragma once
// The state one graph compile shares between the node compiler, the control compiler and the
// driver (graph_compile.h). Everything here moves into the `GraphPlan` when the compile succeeds.
// Private to kivo-dsp.
//
// Registers: number 0 is the caller's block; taking one pops the free list (last in, first out)
// or else counts up, so fresh registers are numbered 1, 2, 3 ... A node writes only into its target
// register and into registers it takes and gives back itself, so the counter ends at the graph's
// deepest simultaneous need. Graph validation bounds node count and nesting far below 255.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp::runtime {

using Compiled = std::expected<std::uint16_t, PresetValidationError>;

struct GraphBuilder {
  explicit GraphBuilder(std::span<const GraphNode> graph_nodes) : nodes(graph_nodes) {}

  std::span<const GraphNode> nodes;
  std::vector<std::unique_ptr<Effect>> effects;
  std::vector<PlanOp> ops;
  std::vector<PlanNode> plan_nodes;
  std::uint8_t register_count = 0;
  std::vector<std::uint8_t> free_registers;
  std::vector<DelayLine> delay_lines;
  std::vector<RampedGain> branch_gains;
  std::vector<float> pans;  // parallel to `branch_gains`
  std::vector<BlendGains> blends;
  std::vector<NodeBinding> node_bindings;
  std::vector<BranchBinding> branch_bindings;
  std::vector<BlendBinding> blend_bindings;
  std::vector<std::uint16_t> context_nodes;
  // Plan nodes that precede the current position along the enclosing serial chains.
  std::vector<std::uint16_t> upstream;
  bool control_present = false;
  bool analysis_needed = false;

  std::uint8_t take_register();
  void give_register(std::uint8_t reg);
  std::uint16_t push_plan_node(PlanNode node);
  // With a control section: a `Serial` plan node listing the upstream path as it stands.
  std::optional<std::uint16_t> snapshot_upstream_node();
  // The first node with that id, or null.
  const GraphNode* find_node(std::string_view id) const;
};

// The node `id` and everything below it into register `target`; the node's plan node index.
Compiled compile_graph_node(GraphBuilder& builder, std::string_view id, std::uint8_t target);

// "missing node '{id}'".
std::unexpected<PresetValidationError> missing_node(std::string_view id);

// The section's macros and modulators bound to what `builder` created. Errors are the target
// resolver's, unchanged.
struct CompiledControls {
  ControlRuntime runtime;
  bool drives_output_gain = false;
};
std::expected<CompiledControls, PresetValidationError> compile_control_section(const DspPresetDocumentV2& document,
                                                                               const GraphBuilder& builder,
                                                                               std::uint16_t root_node);

}  // namespace kivo::dsp::runtime
