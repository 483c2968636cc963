#pragma once
// The voice graph of a graph preset document (its `graph` member): effect, source, serial,
// parallel and blend nodes that refer to each other by id, and the id of the node at the top.
//
//   auto graph = VoiceGraph::deserialize(document["graph"]);   // form only, nothing resolved
//   if (!graph) return fail(graph.error());                     // "missing field `root`"
//   base::json::Value value = graph->to_value();                // keys sorted
//   base::json::TextWriter out(base::json::Layout::kPretty);
//   graph->serialize(out);                                      // members in declared order
//
// Reading takes a parsed JSON value. An object's members are checked in ascending key order and
// the first fault wins; missing required members are reported afterwards, the first in declared
// order. Every record refuses a key it does not declare and may also be given as an array of its
// members in declared order. A node names its kind in "kind", anywhere in the object or first in
// the array ("internally tagged enum GraphNode"). Messages are the JSON layer's, without position.
// Ids, references, cycles and ranges are the graph validation's business, never the reader's.
//
// Writing leaves out `ordering` when it is authored, `bypass` when false, an empty `inputs` and an
// absent `dry`; it always writes a blend's `curve`, a branch's three members and every list.
// Floats are written as the shortest decimal with ".0" on whole numbers and an exponent below 1e-5
// and from 1e16 on (1e-7, 1e+16); a float that is not finite is written as null. Writers check
// nothing: documents are validated before they are written.
//
// Plain values: a copy is a deep copy. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {

// "authored" (every graph) or "v1_stages" (laid out as a version-1 effect chain).
enum class GraphOrdering : std::uint8_t { Authored = 0, V1Stages = 1 };

// One branch of a parallel node: the node it runs and where its output lands.
struct ParallelBranch {
  std::string node;
  double gain_db = 0.0;
  double pan = 0.0;  // -1 left .. 1 right

  static std::expected<ParallelBranch, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const ParallelBranch&, const ParallelBranch&) = default;
};

// The five node kinds, named GraphNode::Effect ... GraphNode::Blend.
struct GraphNodeEffect {
  std::string id;
  bool bypass = false;
  std::string type;                          // effect type id
  base::json::Value params;                  // handed unchanged to the effect, null included
  std::map<std::string, std::string> inputs;  // side-input name ("carrier", "guide") -> node id

  friend bool operator==(const GraphNodeEffect&, const GraphNodeEffect&) = default;
};

struct GraphNodeSource {
  std::string id;
  bool bypass = false;
  std::string type;  // source type id
  base::json::Value params;

  friend bool operator==(const GraphNodeSource&, const GraphNodeSource&) = default;
};

struct GraphNodeSerial {
  std::string id;
  bool bypass = false;
  std::vector<std::string> children;  // node ids, in processing order

  friend bool operator==(const GraphNodeSerial&, const GraphNodeSerial&) = default;
};

struct GraphNodeParallel {
  std::string id;
  bool bypass = false;
  std::vector<ParallelBranch> branches;

  friend bool operator==(const GraphNodeParallel&, const GraphNodeParallel&) = default;
};

struct GraphNodeBlend {
  std::string id;
  bool bypass = false;
  std::optional<std::string> dry;  // node id
  std::string wet;                 // node id
  double mix = 0.0;                // 0 all dry .. 1 all wet
  BlendCurve curve = BlendCurve::Linear;

  friend bool operator==(const GraphNodeBlend&, const GraphNodeBlend&) = default;
};

struct GraphNode {
  using Effect = GraphNodeEffect;
  using Source = GraphNodeSource;
  using Serial = GraphNodeSerial;
  using Parallel = GraphNodeParallel;
  using Blend = GraphNodeBlend;

  // Variant index = the kind's number: effect 0, source 1, serial 2, parallel 3, blend 4.
  std::variant<Effect, Source, Serial, Parallel, Blend> node;

  const std::string& id() const noexcept;
  bool bypass() const noexcept;
  // The ids this node refers to: a serial node's `children`, each branch's `node`, a blend's `dry`
  // (when present) then `wet`, an effect's `inputs` in input-name order; none for a source. The
  // views live as long as the node is unchanged.
  std::vector<std::string_view> child_ids() const;

  static std::expected<GraphNode, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct VoiceGraph {
  std::string root;  // id of the node at the top
  GraphOrdering ordering = GraphOrdering::Authored;
  std::vector<GraphNode> nodes;  // in the order read, written back in that order

  static std::expected<VoiceGraph, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const VoiceGraph&, const VoiceGraph&) = default;
};

}  // namespace kivo::dsp
