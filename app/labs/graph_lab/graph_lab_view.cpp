/*
 * Builds a view of a preset document for the lab's screen and writes that view as JSON.
 * compose_graph_lab_view walks the graph once, makes parameter rows from the walked nodes, and
 * passes the same walk to each lane so that lanes and rows share one order. Labels, names and
 * parameter ranges come from short-lived effect instances, while the values come from the
 * document. write_graph_lab_view then reads only the finished view, so the document is not needed
 * while writing. The helpers keep no state between calls.
 */
#include "app/labs/graph_lab/graph_lab_view.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/unicode.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/graph_references.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app {
namespace {

using base::json::kDocumentF32Format;
using base::json::kDocumentF64Format;
using base::json::TextWriter;
using dsp::GraphNode;

// The palette is offered in this order. A type the factory cannot make is left out of the view.
constexpr std::array<std::string_view, 17> kPaletteTypes = {
    "pitch_v2", "saturator", "parametric_eq", "opto_compressor", "reverb_ir_v2", "robot_v2",
    "autotune_v2", "deesser_v2", "gate_v2", "chorus", "tremolo", "phaser", "flanger", "delay",
    "bitcrusher", "formant_shift", "gain"};
// Matched against the lane's id alone, so such a lane is fixed whatever node it holds.
constexpr std::array<std::string_view, 6> kFixedLaneIds = {"lim",   "trim", "loud", "level", "kivo-input-level",
                                                           "kivo-output-protection"};
// Catches lanes of these effect types that go by an id not in the list above.
constexpr std::array<std::string_view, 4> kFixedEffectTypes = {"loudness_normalizer", "true_peak_limiter",
                                                               "leveler", "limiter"};


// Linear scan in which the first node with the id wins. The pointer leads into the document, so it
// holds only while the document's node list is unchanged. Null means that no node has the id, and
// callers must allow for it.
const GraphNode* find_node(const dsp::DspPresetDocumentV2& document, std::string_view id) {
  for (const GraphNode& node : document.graph.nodes) {
    if (node.id() == id) return &node;
  }
  return nullptr;
}

// The names are indexed by the variant's alternative number, so their order must match the order
// of the alternatives in GraphNode. A new alternative needs a new name at the same place.
std::string_view node_kind(const GraphNode& node) {
  static constexpr std::array<std::string_view, 5> kKinds = {"effect", "source", "serial", "parallel", "blend"};
  return kKinds[node.node.index()];
}

// Gives an empty text for serial, parallel and blend nodes, which have no type.
std::string_view node_type(const GraphNode& node) {
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return effect->type;
  if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) return source->type;
  return {};
}

// Call this only for an effect or a source: std::get throws std::bad_variant_access for the other
// kinds.
const base::json::Value& node_params(const GraphNode& node) {
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return effect->params;
  return std::get<GraphNode::Source>(node.node).params;
}

std::string node_label(const dsp::DspPresetDocumentV2& document, std::string_view id) {
  const GraphNode* node = find_node(document, id);
  // Alternatives 0 and 1 are effect and source, the only ones with a type to show in brackets. A
  // missing node still gets a label made from its id, so a dangling reference can be displayed.
  if (node == nullptr || node->node.index() > 1) return title_case_id(id);
  const std::string_view type = node_type(*node);
  std::string name(type);
  // The raw type text stays in the brackets when the factory cannot make the effect.
  if (auto instance = dsp::create_any_effect(type)) name = std::string(instance->display_name());
  return fmt::format("{} ({})", title_case_id(id), name);
}

// Joins two sources: the effect's descriptors give the order, labels and ranges, and the document
// gives the values. Returns nothing for a type the factory cannot make, and the caller then drops
// the row.
std::optional<GraphLabNode> node_row(const GraphNode& node) {
  const std::string_view type = node_type(node);
  auto instance = dsp::create_any_effect(type);
  if (!instance) return std::nullopt;
  GraphLabNode row{node.id(), std::string(node_kind(node)), std::string(type), std::string(instance->display_name()),
                   node.bypass(), {}};
  const base::json::Value& params = node_params(node);
  if (!params.is_object()) return row;
  for (const dsp::ParamDescriptor& descriptor : instance->param_descriptors()) {
    const auto found = params.find(std::string(descriptor.key));
    // A parameter that the document omits, or holds as something other than a number, gets no row;
    // no default is filled in. Document keys without a descriptor are never looked at.
    if (found == params.end() || !found->is_number()) continue;
    row.params.push_back(GraphLabParam{std::string(descriptor.key), std::string(descriptor.label), descriptor.min,
                                       descriptor.max, descriptor.step, std::string(descriptor.unit),
                                       found->get<double>()});
  }
  return row;
}

// The lane's node and every node it references, depth first, repeats kept; a reference back into
// the path being walked (a cycle of a malformed graph) is not followed again.
void collect_lane_subtree(const dsp::DspPresetDocumentV2& document, std::string_view id,
                          std::vector<std::string_view>& path, std::vector<const GraphNode*>& out) {
  const GraphNode* node = find_node(document, id);
  if (node == nullptr || std::find(path.begin(), path.end(), id) != path.end()) return;
  out.push_back(node);
  // The path holds only the ancestors of the current node. With a -> b -> a, the second a is found
  // in {a, b} and the walk turns back. Popping afterwards lets a node shared by two branches be
  // collected under both.
  path.push_back(node->id());
  for (const std::string_view child : dsp::node_references(*node)) collect_lane_subtree(document, child, path, out);
  path.pop_back();
}

bool lane_is_fixed(std::string_view id, const GraphNode* node) {
  if (std::find(kFixedLaneIds.begin(), kFixedLaneIds.end(), id) != kFixedLaneIds.end()) return true;
  // A lane whose node is missing counts as fixed.
  if (node == nullptr) return true;
  // Only the lane's own node is tested, so a container lane is not fixed because of an effect
  // inside it.
  const auto* effect = std::get_if<GraphNode::Effect>(&node->node);
  return effect != nullptr &&
         std::find(kFixedEffectTypes.begin(), kFixedEffectTypes.end(), effect->type) != kFixedEffectTypes.end();
}

GraphLabLane lane_of(const dsp::DspPresetDocumentV2& document, std::string_view id,
                     const std::vector<const GraphNode*>& walk) {
  const GraphNode* node = find_node(document, id);
  GraphLabLane lane;
  lane.id = std::string(id);
  lane.kind = node != nullptr ? std::string(node_kind(*node)) : std::string("missing");
  lane.label = node_label(document, id);
  lane.fixed = lane_is_fixed(id, node);
  std::vector<const GraphNode*> subtree;
  std::vector<std::string_view> path;
  collect_lane_subtree(document, id, path, subtree);
  // The set drops the subtree's repeats and serves only for lookup. The order of lane.nodes comes
  // from the walk, as does that of view.nodes. An id listed here can lack a row there if its type
  // could not be made.
  std::set<std::string_view> members;
  for (const GraphNode* member : subtree) members.insert(member->id());
  for (const GraphNode* walked : walk) {
    if (members.contains(walked->id())) lane.nodes.push_back(walked->id());
  }
  // Goes over the subtree rather than the set, so parallels and blends keep their depth-first
  // order, and one reached by two paths appears twice.
  for (const GraphNode* member : subtree) {
    if (const auto* parallel = std::get_if<GraphNode::Parallel>(&member->node)) {
      GraphLabParallel row{parallel->id, {}};
      for (const dsp::ParallelBranch& branch : parallel->branches) {
        row.branches.push_back(GraphLabBranch{branch.node, node_label(document, branch.node), branch.gain_db});
      }
      lane.parallels.push_back(std::move(row));
    } else if (const auto* blend = std::get_if<GraphNode::Blend>(&member->node)) {
      lane.blends.push_back(GraphLabBlend{blend->id, title_case_id(blend->id), blend->mix});
    }
  }
  return lane;
}

void write_strings(TextWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

void write_lane(TextWriter& out, const GraphLabLane& lane) {
  out.begin_object();
  out.key("id");
  out.string(lane.id);
  out.key("kind");
  out.string(lane.kind);
  out.key("label");
  out.string(lane.label);
  out.key("fixed");
  out.boolean(lane.fixed);
  out.key("nodes");
  write_strings(out, lane.nodes);
  out.key("parallels");
  out.begin_array();
  for (const GraphLabParallel& parallel : lane.parallels) {
    out.begin_object();
    out.key("id");
    out.string(parallel.id);
    out.key("branches");
    out.begin_array();
    for (const GraphLabBranch& branch : parallel.branches) {
      out.begin_object();
      out.key("node");
      out.string(branch.node);
      out.key("label");
      out.string(branch.label);
      out.key("gainDb");
      out.f64(branch.gain_db, kDocumentF64Format);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("blends");
  out.begin_array();
  for (const GraphLabBlend& blend : lane.blends) {
    out.begin_object();
    out.key("id");
    out.string(blend.id);
    out.key("label");
    out.string(blend.label);
    out.key("mix");
    out.f64(blend.mix, kDocumentF64Format);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_node(TextWriter& out, const GraphLabNode& node) {
  out.begin_object();
  out.key("id");
  out.string(node.id);
  out.key("kind");
  out.string(node.kind);
  out.key("type");
  out.string(node.type);
  out.key("name");
  out.string(node.name);
  out.key("bypass");
  out.boolean(node.bypass);
  out.key("params");
  out.begin_array();
  for (const GraphLabParam& param : node.params) {
    out.begin_object();
    out.key("key");
    out.string(param.key);
    out.key("label");
    out.string(param.label);
    out.key("min");
    // The bounds and the step are floats, so they go through the float writer. Widened to double,
    // a step of 0.1f would be 0.10000000149011612.
    out.f32(param.min, kDocumentF32Format);
    out.key("max");
    out.f32(param.max, kDocumentF32Format);
    out.key("step");
    out.f32(param.step, kDocumentF32Format);
    out.key("unit");
    out.string(param.unit);
    out.key("value");
    out.f64(param.value, kDocumentF64Format);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace

std::string title_case_id(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  // After a trailing separator, start equals the size; substr accepts that and gives an empty
  // piece, which is dropped. The last piece sets end to the size, so start becomes size + 1 and
  // the loop ends.
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("_-", start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view piece = id.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      const std::string_view first = base::unicode::first_scalars(piece, 1);
      out += base::unicode::to_upper_full(first);
      // The cut uses the byte length of the original character, not of its upper-case form, since
      // the two can differ: "ßa" becomes "SSa". The rest of the piece keeps its case.
      out += piece.substr(first.size());
    }
    start = end + 1;
  }
  return out;
}

GraphLabView compose_graph_lab_view(const dsp::DspPresetDocumentV2& document, const MacroPositions& positions) {
  GraphLabView view;
  // These pointers lead into the document and are used only within this call; the view keeps
  // copies.
  const std::vector<const GraphNode*> walk = dsp::collect_graph_effects(document);
  for (const GraphNode* node : walk) {
    if (auto row = node_row(*node)) view.nodes.push_back(std::move(*row));
  }
  // Lanes exist only when the root is a serial node. Otherwise the optional stays empty and is
  // written as null, which differs from the empty array of a serial root without children.
  if (const GraphNode* root = find_node(document, document.graph.root)) {
    if (const auto* serial = std::get_if<GraphNode::Serial>(&root->node)) {
      std::vector<GraphLabLane> lanes;
      for (const std::string& child : serial->children) lanes.push_back(lane_of(document, child, walk));
      view.lanes = std::move(lanes);
    }
  }
  if (document.control) {
    for (const dsp::control::Macro& macro : document.control->macros) {
      // A recorded position takes precedence over the macro's default and is not clamped here.
      // With "level" at 0.25 and a default of 0.5, the view shows value 0.25 and default 0.5.
      // Positions for ids the document lacks are ignored.
      const auto recorded = positions.find(macro.id);
      const double value = recorded != positions.end() ? recorded->second : macro.default_value;
      view.macros.push_back(GraphLabMacro{macro.id, macro.label, value, macro.default_value});
    }
  }
  if (const auto& clarity = document.output.clarity) {
    // The upper limit depends on the level mode: 6 dB when fixed, 0 dB otherwise. The stored level
    // is passed on as it is, even outside that range.
    const double max = clarity->level_mode == dsp::ClarityLevelMode::Fixed ? 6.0 : 0.0;
    view.clarity = GraphLabClarity{clarity->enabled, clarity->level_db, -48.0, max};
  }
  view.output_gain_db = document.output.gain_db;
  for (const std::string_view type : kPaletteTypes) {
    auto instance = dsp::create_any_effect(type);
    if (!instance) continue;
    // The parameters are those of a newly made instance, not of any node in the document.
    view.palette.push_back(
        GraphLabPaletteEntry{std::string(type), std::string(instance->display_name()), instance->params()});
  }
  return view;
}

void write_graph_lab_view(const GraphLabView& view, TextWriter& out) {
  out.key("view");
  out.begin_object();
  out.key("lanes");
  if (view.lanes) {
    out.begin_array();
    for (const GraphLabLane& lane : *view.lanes) write_lane(out, lane);
    out.end_array();
  } else {
    out.null();
  }
  out.key("nodes");
  out.begin_array();
  for (const GraphLabNode& node : view.nodes) write_node(out, node);
  out.end_array();
  out.key("macros");
  out.begin_array();
  for (const GraphLabMacro& macro : view.macros) {
    out.begin_object();
    out.key("id");
    out.string(macro.id);
    out.key("label");
    out.string(macro.label);
    out.key("value");
    out.f64(macro.value, kDocumentF64Format);
    out.key("default");
    out.f64(macro.default_value, kDocumentF64Format);
    out.end_object();
  }
  out.end_array();
  out.key("clarity");
  // Without a clarity section in the document the key is still written, with null as its value.
  if (view.clarity) {
    out.begin_object();
    out.key("enabled");
    out.boolean(view.clarity->enabled);
    out.key("levelDb");
    out.f64(view.clarity->level_db, kDocumentF64Format);
    out.key("min");
    out.f64(view.clarity->min, kDocumentF64Format);
    out.key("max");
    out.f64(view.clarity->max, kDocumentF64Format);
    out.end_object();
  } else {
    out.null();
  }
  out.key("outputGainDb");
  out.f64(view.output_gain_db, kDocumentF64Format);
  out.key("palette");
  out.begin_array();
  for (const GraphLabPaletteEntry& entry : view.palette) {
    out.begin_object();
    out.key("type");
    out.string(entry.type);
    out.key("name");
    out.string(entry.name);
    out.key("params");
    // The parameters are already a JSON value and are embedded whole, unlike the described rows
    // that write_node produces.
    out.value(entry.params, kDocumentF64Format);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace kivo::app
