/*
 * Reads voice graphs from JSON and writes them back, either as a value tree or as text. On
 * reading, the "kind" member selects one of five node variants, and that variant's field table
 * then reads the remaining members. On writing, the same templates serve both TreeWriter and
 * TextWriter, so the two outputs share their members and their omissions. Nodes sit in one flat
 * list and refer to each other by id; nothing here checks that such an id names a node.
 */
#include "kivo-dsp/voice_graph.h"

#include <array>
#include <string_view>
#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_fields.h"
#include "params/record_writer.h"
#include "preset/graph_document/graph_records.h"

namespace kivo::dsp {
namespace {

namespace json = base::json;
using json::Field;
using json::FieldTable;
using json::Value;
using document::RecordOutput;

constexpr json::RecordOptions kRefuseUnknown{json::UnknownFields::kRefuse, true};
// The position in this array is the variant number: write_head indexes it with node.index(), and
// GraphNode::deserialize switches on it. The order must match the alternatives of GraphNode::node
// and the type names below, so a new kind has to be added at the same position in all of them.
constexpr std::array<std::string_view, 5> kKinds{"effect", "source", "serial", "parallel", "blend"};
constexpr std::array<std::string_view, 5> kVariantTypes{"Effect", "Source", "Serial", "Parallel", "Blend"};
constexpr json::TaggedUnion kGraphNode{"GraphNode", "kind", kKinds};

// `inputs`: an object of node ids by side-input name; absent gives no inputs.
Field<GraphNode::Effect> inputs_field() {
  auto read = [](const Value& value, GraphNode::Effect& effect) -> std::expected<void, std::string> {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
    // Collected in a local map first, so an entry that is not a string fails without leaving
    // effect.inputs half filled.
    std::map<std::string, std::string> inputs;
    for (const auto& [name, node] : value.get_ref<const Value::object_t&>()) {
      if (!node.is_string()) return std::unexpected(json::invalid_type(node, "a string"));
      inputs.insert_or_assign(name, node.get<std::string>());
    }
    effect.inputs = std::move(inputs);
    return {};
  };
  return Field<GraphNode::Effect>{"inputs", {}, std::move(read),
                                  [](GraphNode::Effect& effect) { effect.inputs.clear(); },
                                  [](const GraphNode::Effect&, Value&) { return false; }};
}

const FieldTable<GraphNode::Effect>& effect_fields() {
  using R = GraphNode::Effect;
  // Built once, on first use, and shared by later reads. The default for bypass pairs with
  // write_head, which leaves the key out when it is false.
  static const FieldTable<R> table{json::field("id", &R::id), json::field("bypass", &R::bypass, false),
                                   json::field("type", &R::type), json::field("params", &R::params),
                                   inputs_field()};
  return table;
}

const FieldTable<GraphNode::Source>& source_fields() {
  using R = GraphNode::Source;
  static const FieldTable<R> table{json::field("id", &R::id), json::field("bypass", &R::bypass, false),
                                   json::field("type", &R::type), json::field("params", &R::params)};
  return table;
}

const FieldTable<GraphNode::Serial>& serial_fields() {
  using R = GraphNode::Serial;
  static const FieldTable<R> table{json::field("id", &R::id), json::field("bypass", &R::bypass, false),
                                   json::field("children", &R::children)};
  return table;
}

const FieldTable<GraphNode::Parallel>& parallel_fields() {
  using R = GraphNode::Parallel;
  static const FieldTable<R> table{json::field("id", &R::id), json::field("bypass", &R::bypass, false),
                                   json::field("branches", &R::branches)};
  return table;
}

const FieldTable<GraphNode::Blend>& blend_fields() {
  using R = GraphNode::Blend;
  // dry is written only when it is set, while curve has a default for reading but is always
  // written.
  static const FieldTable<R> table{json::field("id", &R::id),
                                   json::field("bypass", &R::bypass, false),
                                   json::field("dry", &R::dry),
                                   json::field("wet", &R::wet),
                                   json::field("mix", &R::mix),
                                   json::field("curve", &R::curve, BlendCurve::Linear)};
  return table;
}

const FieldTable<VoiceGraph>& graph_fields() {
  // ordering falls back to Authored, the value write_graph leaves out, so a graph without the key
  // keeps its meaning through a read and a write. Each element of nodes goes through
  // GraphNode::deserialize, and one bad node therefore fails the graph.
  static const FieldTable<VoiceGraph> table{
      json::field("root", &VoiceGraph::root),
      json::field("ordering", &VoiceGraph::ordering, GraphOrdering::Authored),
      document::list_field("nodes", &VoiceGraph::nodes, &GraphNode::deserialize),
  };
  return table;
}

template <class R>
std::expected<GraphNode, std::string> read_variant(const Value& members, std::size_t kind,
                                                   const FieldTable<R>& fields) {
  // kind serves only to name the record in error messages; the field table decides which type R is
  // read. Members outside that table are refused, so for example "children" on an effect is an
  // error.
  auto record = json::read_record_with<R>(members, json::variant_record_name("GraphNode", kVariantTypes[kind]),
                                          fields, kRefuseUnknown);
  if (!record) return std::unexpected(std::move(record.error()));
  return GraphNode{std::move(*record)};
}

template <RecordOutput Out>
void write_head(Out& out, std::size_t kind, const std::string& id, bool bypass) {
  out.key("kind");
  out.string(kKinds[kind]);
  out.key("id");
  out.string(id);
  // Written only when true, because the field tables read an absent bypass as false.
  if (bypass) {
    out.key("bypass");
    out.boolean(true);
  }
}

template <RecordOutput Out>
void write_node(Out& out, const GraphNode& node) {
  // The index of the active alternative doubles as the index into kKinds: a Serial node has index
  // 2 and is written as "serial".
  const std::size_t kind = node.node.index();
  out.begin_object();
  write_head(out, kind, node.id(), node.bypass());
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) {
    out.key("type");
    out.string(effect->type);
    out.key("params");
    out.value(effect->params, json::kDocumentF64Format);
    // An empty map is left out altogether and reads back as no inputs. The keys come out in the
    // map's sorted order, not in the order of the text that was read.
    if (!effect->inputs.empty()) {
      out.key("inputs");
      out.begin_object();
      for (const auto& [name, source] : effect->inputs) {
        out.key(name);
        out.string(source);
      }
      out.end_object();
    }
  } else if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) {
    out.key("type");
    out.string(source->type);
    out.key("params");
    out.value(source->params, json::kDocumentF64Format);
  } else if (const auto* serial = std::get_if<GraphNode::Serial>(&node.node)) {
    out.key("children");
    out.begin_array();
    for (const std::string& child : serial->children) out.string(child);
    out.end_array();
  } else if (const auto* parallel = std::get_if<GraphNode::Parallel>(&node.node)) {
    out.key("branches");
    out.begin_array();
    for (const ParallelBranch& branch : parallel->branches) {
      out.begin_object();
      out.key("node");
      out.string(branch.node);
      out.key("gain_db");
      document::write_f64(out, branch.gain_db);
      out.key("pan");
      document::write_f64(out, branch.pan);
      out.end_object();
    }
    out.end_array();
  } else {
    // Blend is the one alternative left here. A sixth alternative without a branch of its own
    // would reach this std::get and throw std::bad_variant_access.
    const auto& blend = std::get<GraphNode::Blend>(node.node);
    if (blend.dry) {
      out.key("dry");
      out.string(*blend.dry);
    }
    out.key("wet");
    out.string(blend.wet);
    out.key("mix");
    document::write_f64(out, blend.mix);
    out.key("curve");
    // The enumerator's value is the index, so the name table must list its names in the order of
    // the enumerators.
    out.string(json::EnumTraits<BlendCurve>::kNames[static_cast<std::size_t>(blend.curve)]);
  }
  out.end_object();
}

template <RecordOutput Out>
void write_graph(Out& out, const VoiceGraph& graph) {
  out.begin_object();
  out.key("root");
  out.string(graph.root);
  // V1Stages is the only ordering written out; Authored is the default on reading. A further
  // ordering would be lost on writing unless this test is widened.
  if (graph.ordering == GraphOrdering::V1Stages) {
    out.key("ordering");
    out.string(json::EnumTraits<GraphOrdering>::kNames[static_cast<std::size_t>(graph.ordering)]);
  }
  out.key("nodes");
  out.begin_array();
  for (const GraphNode& node : graph.nodes) write_node(out, node);
  out.end_array();
  out.end_object();
}

}  // namespace
}  // namespace kivo::dsp


namespace kivo::dsp {

std::expected<ParallelBranch, std::string> ParallelBranch::deserialize(const json::Value& value) {
  return json::read_record<ParallelBranch>(value);
}

const std::string& GraphNode::id() const noexcept {
  // The explicit return type matters: without it the lambda would return a copy of the string, and
  // the caller would hold a reference to a destroyed temporary. The reference stays good only
  // while the node lives and keeps its current alternative.
  return std::visit([](const auto& variant) -> const std::string& { return variant.id; }, node);
}

bool GraphNode::bypass() const noexcept {
  return std::visit([](const auto& variant) { return variant.bypass; }, node);
}

std::expected<GraphNode, std::string> GraphNode::deserialize(const json::Value& value) {
  // Checks the tag before any variant is read, so a bad "kind" is reported by itself and not as an
  // error in some variant's fields.
  auto content = json::read_tagged(value, kGraphNode);
  if (!content) return std::unexpected(std::move(content.error()));
  switch (content->variant) {
    case 0: return read_variant(content->members, 0, effect_fields());
    case 1: return read_variant(content->members, 1, source_fields());
    case 2: return read_variant(content->members, 2, serial_fields());
    case 3: return read_variant(content->members, 3, parallel_fields());
    // Stands for index 4, the last kind. Using default gives every path a return value, but it
    // also means that a new kind needs a case of its own above this line.
    default: return read_variant(content->members, 4, blend_fields());
  }
}

json::Value GraphNode::to_value() const {
  json::TreeWriter tree;
  write_node(tree, *this);
  return tree.take();
}

void GraphNode::serialize(json::TextWriter& out) const { write_node(out, *this); }

std::expected<VoiceGraph, std::string> VoiceGraph::deserialize(const json::Value& value) {
  return json::read_record_with<VoiceGraph>(value, "VoiceGraph", graph_fields(), kRefuseUnknown);
}

json::Value VoiceGraph::to_value() const {
  json::TreeWriter tree;
  write_graph(tree, *this);
  return tree.take();
}

void VoiceGraph::serialize(json::TextWriter& out) const { write_graph(out, *this); }

}  // namespace kivo::dsp
