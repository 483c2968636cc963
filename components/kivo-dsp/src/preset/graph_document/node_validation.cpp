/*
 * Checks that the nodes of a voice graph form one tree under the root and that each node is valid
 * in itself. validate_graph_nodes runs the steps in a fixed order: ids are indexed, references are
 * resolved through that index, and then a walk from the root checks nesting and node contents. The
 * later steps look ids up without testing for absence, so they depend on the earlier ones having
 * passed. The first failure ends the validation.
 */
#include "kivo-dsp/graph_validation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/preset_validation.h"
#include "kivo-dsp/source_factory.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;
using document::refuse;

constexpr std::size_t kMaxSerialChildren = 96;
// check_effect looks only at the first input, which is enough as long as this stays 1.
constexpr std::size_t kMaxSideInputs = 1;
// The nesting limit counts the root container; the message speaks of the levels below it.
constexpr std::size_t kNestingLevelsInMessage = kMaxGraphNesting - 1;

// Lists the source types by hand so that one used in an effect node gets a message pointing to
// source nodes; a new source type needs adding here to get it too.
bool is_source_type(std::string_view type) { return type == "song" || type == "synth" || type == "loop_player"; }

// Adds one nesting level: containers, and effects that take a side input.
bool nests(const GraphNode& node) {
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return !effect->inputs.empty();
  return !std::holds_alternative<GraphNode::Source>(node.node);
}

Check check_effect(const GraphNode::Effect& effect) {
  if (is_source_type(effect.type)) {
    return refuse(PresetErrorKind::UnknownEffect, fmt::format("'{}' is a source; use a source node", effect.type));
  }
  std::unique_ptr<Effect> instance = create_effect(effect.type);
  // Asked only when create_effect returns nothing, so a name known to both factories resolves to
  // the first.
  if (!instance) instance = create_v2_effect(effect.type);
  if (!instance) return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown effect '{}'", effect.type));
  // Parameters are checked by normalising them on a fresh instance, which then tells the side
  // input names and is dropped on return. A parameter error is therefore reported before an input
  // error.
  auto normalized = normalize_effect_params(effect.type, std::move(instance), effect.params);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  if (effect.inputs.size() > kMaxSideInputs) {
    return refuse(fmt::format("effect '{}' has more than {} side input", effect.id, kMaxSideInputs));
  }
  if (effect.inputs.empty()) return {};
  const std::string& input = effect.inputs.begin()->first;
  const std::span<const std::string_view> accepted = (*normalized)->side_input_names();
  if (std::ranges::find(accepted, input) != accepted.end()) return {};
  return refuse(PresetErrorKind::InvalidParams,
                fmt::format("effect '{}' ({}) has no '{}' input (accepts: {})", effect.id, effect.type, input,
                            accepted.empty() ? std::string("none") : fmt::format("{}", fmt::join(accepted, ", "))));
}

Check check_source(const GraphNode::Source& source) {
  std::unique_ptr<Effect> instance = create_source(source.type);
  if (!instance) return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown source '{}'", source.type));
  auto normalized = normalize_effect_params(source.type, std::move(instance), source.params);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return {};
}

Check check_parallel(const GraphNode::Parallel& parallel) {
  if (parallel.branches.empty() || parallel.branches.size() > kMaxParallelBranches) {
    return refuse(fmt::format("parallel node '{}' must have 1 to {} branches", parallel.id, kMaxParallelBranches));
  }
  for (const ParallelBranch& branch : parallel.branches) {
    if (auto ok = bounded_value_error("branch gain_db", branch.gain_db); !ok) return ok;
    if (auto ok = bounded_value_error("branch pan", branch.pan); !ok) return ok;
    // NaN would pass these comparisons, since both are false for it, so the bounded_value_error
    // calls stand first. The ends are allowed: -60 and 12 pass, 12.5 is refused.
    if (branch.gain_db < -60.0 || branch.gain_db > 12.0) {
      return refuse(PresetErrorKind::InvalidParams,
                    fmt::format("branch gain_db on '{}' must be between -60 and 12", parallel.id));
    }
    if (std::fabs(branch.pan) > 1.0) {
      return refuse(PresetErrorKind::InvalidParams,
                    fmt::format("branch pan on '{}' must be between -1 and 1", parallel.id));
    }
  }
  return {};
}

Check check_blend(const GraphNode::Blend& blend) {
  if (auto ok = bounded_value_error("blend mix", blend.mix); !ok) return ok;
  if (blend.mix < 0.0 || blend.mix > 1.0) {
    return refuse(PresetErrorKind::InvalidParams, fmt::format("blend mix on '{}' must be between 0 and 1", blend.id));
  }
  return {};
}

Check check_node_kind(const GraphNode& node) {
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return check_effect(*effect);
  if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) return check_source(*source);
  if (const auto* serial = std::get_if<GraphNode::Serial>(&node.node)) {
    // An empty serial is allowed here; validate_graph_nodes still wants at least one effect or
    // source in the whole graph.
    if (serial->children.size() > kMaxSerialChildren) return refuse("serial node has too many children");
    return {};
  }
  if (const auto* parallel = std::get_if<GraphNode::Parallel>(&node.node)) return check_parallel(*parallel);
  // std::get throws on any other alternative, so a new node kind needs its own branch above.
  return check_blend(std::get<GraphNode::Blend>(node.node));
}

// Fills index with the position of each id in graph.nodes. The keys are views of the node ids, so
// index holds only while the graph stays unchanged.
Check check_ids(const VoiceGraph& graph, std::unordered_map<std::string_view, std::size_t>& index) {
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const std::string& id = graph.nodes[i].id();
    if (auto ok = validate_identifier("node id", id); !ok) return ok;
    if (!index.emplace(id, i).second) return refuse(fmt::format("duplicate node id '{}'", id));
  }
  return {};
}

// Once this passes, every reference resolves, nothing points at the root and each node has at most
// one parent. walk_from_root and check_v1_stages call index.at on the strength of that. A loop
// apart from the root, such as a and b naming each other, still passes here and shows up later as
// unreached nodes.
Check check_references(const VoiceGraph& graph, const std::unordered_map<std::string_view, std::size_t>& index) {
  std::unordered_map<std::string_view, std::string_view> parent;
  parent.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) {
    for (const std::string_view reference : node.child_ids()) {
      if (!index.contains(reference)) {
        return refuse(fmt::format("node '{}' references missing node '{}'", node.id(), reference));
      }
      if (reference == graph.root) return refuse(fmt::format("node '{}' references the root (cycle)", node.id()));
      // Naming a child twice in one node fails too: with x in two branches of p, the message says
      // that x is used by both 'p' and 'p'.
      const auto [it, first] = parent.emplace(reference, node.id());
      if (!first) {
        return refuse(fmt::format("node '{}' is used by both '{}' and '{}'; nodes cannot be shared", reference,
                                  it->second, node.id()));
      }
    }
  }
  return {};
}

// The depth-first walk from the root; counts the effect and source nodes it meets.
Check walk_from_root(const VoiceGraph& graph, const std::unordered_map<std::string_view, std::size_t>& index,
                     std::vector<bool>& walked, std::size_t& effect_count) {
  std::vector<std::pair<std::string_view, std::size_t>> stack{{graph.root, 0}};
  while (!stack.empty()) {
    const auto [id, pushed_nesting] = stack.back();
    stack.pop_back();
    const std::size_t position = index.at(id);
    if (walked[position]) return refuse(fmt::format("graph contains a cycle through '{}'", id));
    walked[position] = true;
    const GraphNode& node = graph.nodes[position];
    // With a serial root holding a parallel of plain effects, the root counts 1, the parallel 2,
    // and the effects stay at 2. An effect with a side input counts one more, and its input starts
    // from that level.
    const std::size_t nesting = pushed_nesting + (nests(node) ? 1 : 0);
    if (nesting > kMaxGraphNesting) {
      return refuse(fmt::format("graph nests deeper than {} levels", kNestingLevelsInMessage));
    }
    if (auto ok = check_node_kind(node); !ok) return ok;
    if (std::holds_alternative<GraphNode::Effect>(node.node) || std::holds_alternative<GraphNode::Source>(node.node)) {
      ++effect_count;
    }
    // Children are pushed in order and popped from the back, so the last child is checked first,
    // and its error wins over those of its earlier siblings.
    for (const std::string_view child : node.child_ids()) stack.emplace_back(child, nesting);
  }
  return {};
}

Check check_v1_stages(const VoiceGraph& graph, const std::unordered_map<std::string_view, std::size_t>& index) {
  const GraphNode& root = graph.nodes[index.at(graph.root)];
  const auto* serial = std::get_if<GraphNode::Serial>(&root.node);
  if (!serial) return refuse("v1_stages graphs must have a serial root");
  // Only the kind of the direct children is tested, so a source or a container among them is
  // refused. all_of also holds for an empty list, but such a graph has already been refused for
  // having no effects.
  const bool flat = !serial->bypass && std::ranges::all_of(serial->children, [&](const std::string& child) {
    return std::holds_alternative<GraphNode::Effect>(graph.nodes[index.at(child)].node);
  });
  if (!flat) return refuse("v1_stages graphs must be a flat, active serial chain of effects");
  return {};
}

}  // namespace

std::expected<void, PresetValidationError> validate_graph_nodes(const VoiceGraph& graph) {
  if (graph.nodes.empty() || graph.nodes.size() > kMaxGraphNodes) {
    return refuse(fmt::format("graph must contain 1 to {} nodes", kMaxGraphNodes));
  }
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(graph.nodes.size());
  if (auto ok = check_ids(graph, index); !ok) return ok;
  if (!index.contains(graph.root)) return refuse(fmt::format("graph root '{}' does not exist", graph.root));
  if (auto ok = check_references(graph, index); !ok) return ok;

  std::vector<bool> walked(graph.nodes.size(), false);
  std::size_t effect_count = 0;
  if (auto ok = walk_from_root(graph, index, walked, effect_count); !ok) return ok;
  // Nodes the walk missed have not been through check_node_kind, so they cannot be let pass; the
  // first one in stored order is named.
  if (const auto missed = std::ranges::find(walked, false); missed != walked.end()) {
    const std::string& id = graph.nodes[static_cast<std::size_t>(missed - walked.begin())].id();
    return refuse(fmt::format("node '{}' is not reachable from the root (or is part of a detached cycle)", id));
  }
  if (effect_count < 1 || effect_count > kMaxGraphEffects) {
    return refuse(fmt::format("graph must contain 1 to {} effects and sources", kMaxGraphEffects));
  }
  if (graph.ordering == GraphOrdering::V1Stages) return check_v1_stages(graph, index);
  return {};
}

}  // namespace kivo::dsp
