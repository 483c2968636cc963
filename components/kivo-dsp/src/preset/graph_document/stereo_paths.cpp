/*
 * Works out where a preset graph carries stereo and where it folds to mono. plan_stereo_paths
 * enters at the graph root with a mono signal, and Walk recurses from there, handing a stereo flag
 * down to a node and taking the flag of its output back. An entry is appended after the node's
 * children have added theirs, so the list is in post-order and a node reached from two parents
 * appears twice.
 */
#include "kivo-dsp/stereo_paths.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <variant>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::dsp {
namespace {

constexpr std::array<std::string_view, 13> kLinkedGainTypes{
    "agc",        "gain",       "leveler",         "limiter",           "tremolo",
    "gate_v2",    "deesser",    "compressor",      "noise_gate",        "deesser_v2",
    "opto_compressor", "true_peak_limiter", "loudness_normalizer"};

struct Walk {
  const DspPresetDocumentV2& document;
  const std::map<std::string, StereoChannelMode>& channels;
  std::vector<StereoPathEntry>& entries;
  std::size_t depth_left;  // an acyclic graph never descends deeper than it has nodes

  bool visit(std::string_view id, bool in);
  bool visit_effect(const GraphNode::Effect& effect, bool in, bool& downmix);
  bool visit_container(const GraphNode& node, bool in);
};

bool Walk::visit(std::string_view id, bool in) {
  const GraphNode* node = document::find_graph_node(document.graph.nodes, id);
  // An id that names no node hands the flag through and leaves no entry. The depth test ends the
  // recursion when ids form a cycle.
  if (!node || depth_left == 0) return in;
  --depth_left;
  bool downmix = false;
  bool out = false;
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node->node)) {
    out = visit_effect(*effect, in, downmix);
  } else if (std::holds_alternative<GraphNode::Source>(node->node)) {
    downmix = in;
  } else if (node->bypass()) {
    // Children of a bypassed container are not visited, so they get no entries.
    out = in;
  } else {
    out = visit_container(*node, in);
  }
  // Given back on the way up, so the budget limits nesting and not the total number of visits.
  ++depth_left;
  entries.push_back(StereoPathEntry{node->id(), in, out, downmix});
  return out;
}

bool Walk::visit_effect(const GraphNode::Effect& effect, bool in, bool& downmix) {
  // Side inputs are walked for their entries alone, from mono, and their results are dropped. This
  // precedes the bypass test, so a bypassed effect still lists them.
  for (const auto& [name, input] : effect.inputs) visit(input, false);
  if (effect.bypass) return in;
  const auto declared = channels.find(effect.id);
  const bool declared_mono = declared != channels.end() && declared->second == StereoChannelMode::kMono;
  const StereoClass stereo_class = effect_type_stereo_class(effect.type);
  if (declared_mono || !effect.inputs.empty() || stereo_class == StereoClass::MonoOnly) {
    downmix = in;
    return false;
  }
  // Linked gain keeps the width it receives; what remains is NativeStereo, which gives stereo even
  // from mono.
  return stereo_class == StereoClass::LinkedGain ? in : true;
}

bool Walk::visit_container(const GraphNode& node, bool in) {
  if (const auto* serial = std::get_if<GraphNode::Serial>(&node.node)) {
    bool signal = in;
    for (const std::string& child : serial->children) signal = visit(child, signal);
    return signal;
  }
  if (const auto* parallel = std::get_if<GraphNode::Parallel>(&node.node)) {
    bool out = false;
    for (const ParallelBranch& branch : parallel->branches) {
      // Kept in a local because calling visit inside the || chain would skip later branches once
      // one is stereo. Mono branches panned 0.0 and 0.5 give stereo, since one nonzero pan is
      // enough.
      const bool branch_out = visit(branch.node, in);
      out = out || branch_out || branch.pan != 0.0;
    }
    return out;
  }
  const auto& blend = std::get<GraphNode::Blend>(node.node);
  const bool dry = blend.dry ? visit(*blend.dry, in) : in;
  const bool wet = visit(blend.wet, in);
  return dry || wet;
}

}  // namespace

StereoClass effect_type_stereo_class(std::string_view type_id) noexcept {
  if (std::ranges::find(kLinkedGainTypes, type_id) != kLinkedGainTypes.end()) return StereoClass::LinkedGain;
  if (type_id == "reverb_ir_v2") return StereoClass::NativeStereo;
  // A type that is neither listed nor the convolution case counts as mono, unknown names included.
  return StereoClass::MonoOnly;
}

bool walk_stereo_node(const DspPresetDocumentV2& document, const std::map<std::string, StereoChannelMode>& channels,
                      std::string_view id, bool stereo_in, std::vector<StereoPathEntry>& entries) {
  Walk walk{document, channels, entries, document.graph.nodes.size()};
  return walk.visit(id, stereo_in);
}

StereoPaths plan_stereo_paths(const DspPresetDocumentV2& document) {
  const std::map<std::string, StereoChannelMode> no_channels;
  const auto& channels = document.stereo ? document.stereo->channels : no_channels;
  StereoPaths paths;
  paths.root_stereo_out = walk_stereo_node(document, channels, document.graph.root, false, paths.entries);
  return paths;
}

}  // namespace kivo::dsp
