/*
 * Builds graph nodes, wraps them in a graph and then in a preset document, and compares a check's
 * result with an expected outcome. The node builders start with bypass off, and bypassed() turns
 * it on. Nothing here checks that ids are unique or that named children exist, so tests can build
 * malformed graphs as easily as sound ones.
 */
#pragma once
// Small graph nodes and documents for the tests of the graph checks.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/source_factory.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp::testing {

// The full parameter record a new effect or source of `type` writes, as presets store it; an empty
// object for a type no factory knows.
inline base::json::Value default_params(std::string_view type) {
  // The factories are tried in turn and the first that knows the type wins, so a later one is
  // asked only after a null result.
  std::unique_ptr<Effect> effect = create_effect(type);
  if (!effect) effect = create_v2_effect(type);
  if (!effect) effect = create_source(type);
  return effect ? effect->params() : base::json::Value::object();
}

// Without `params`, the type's full default record.
inline GraphNode effect_node(std::string id, std::string type, std::optional<base::json::Value> params = std::nullopt,
                             std::map<std::string, std::string> inputs = {}) {
  // A given record is stored as it is, with no defaults merged in: {"gain_db": -3} stays a single
  // member.
  base::json::Value record = params ? std::move(*params) : default_params(type);
  return GraphNode{GraphNode::Effect{std::move(id), false, std::move(type), std::move(record), std::move(inputs)}};
}

inline GraphNode source_node(std::string id, std::string type, std::optional<base::json::Value> params = std::nullopt) {
  base::json::Value record = params ? std::move(*params) : default_params(type);
  return GraphNode{GraphNode::Source{std::move(id), false, std::move(type), std::move(record)}};
}

inline GraphNode serial_node(std::string id, std::vector<std::string> children) {
  return GraphNode{GraphNode::Serial{std::move(id), false, std::move(children)}};
}

inline GraphNode parallel_node(std::string id, std::vector<ParallelBranch> branches) {
  return GraphNode{GraphNode::Parallel{std::move(id), false, std::move(branches)}};
}

inline GraphNode blend_node(std::string id, std::optional<std::string> dry, std::string wet, double mix = 0.5) {
  return GraphNode{GraphNode::Blend{std::move(id), false, std::move(dry), std::move(wet), mix, BlendCurve::Linear}};
}

inline GraphNode bypassed(GraphNode node) {
  // The generic lambda serves every node kind, so each alternative of the variant needs a bypass
  // member. The node is taken by value, which leaves a caller's named node unchanged.
  std::visit([](auto& n) { n.bypass = true; }, node.node);
  return node;
}

inline VoiceGraph graph_of(std::string root, std::vector<GraphNode> nodes) {
  return VoiceGraph{std::move(root), GraphOrdering::Authored, std::move(nodes)};
}

// A schema-3 document around `graph`, with `required_effects` naming the graph's effect types.
inline DspPresetDocumentV2 document_of(VoiceGraph graph) {
  DspPresetDocumentV2 document;
  document.schema = "kivo-live:dsp-preset";
  document.schema_version = 3;
  document.document_id = "graph-checks";
  document.revision = 1;
  document.metadata.name = "Graph checks";
  // Must run before the graph is moved into the document below. Types are added once per node, in
  // node order and without removing duplicates: two gain nodes list "gain" twice. Source nodes add
  // nothing.
  for (const GraphNode& node : graph.nodes) {
    if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) {
      document.compatibility.required_effects.push_back(effect->type);
    }
  }
  document.graph = std::move(graph);
  return document;
}

// Success when `want` is empty, else exactly that kind and message.
struct Outcome {
  // Not compared when message is empty, so the default has no effect on an expected success.
  PresetErrorKind kind = PresetErrorKind::Invalid;
  std::string message;  // empty: success
};

inline Outcome pass() { return Outcome{}; }
// The message must not be empty, here and in the two builders below, or the outcome would mean
// success.
inline Outcome invalid(std::string message) { return Outcome{PresetErrorKind::Invalid, std::move(message)}; }
inline Outcome invalid_params(std::string message) {
  return Outcome{PresetErrorKind::InvalidParams, std::move(message)};
}
inline Outcome unknown_effect(std::string message) {
  return Outcome{PresetErrorKind::UnknownEffect, std::move(message)};
}

template <class T>
void expect_outcome(const std::expected<T, PresetValidationError>& result, const Outcome& want) {
  // The error text is streamed only when the expectation fails, so error() is not called on a
  // result that holds a value.
  if (want.message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  // ASSERT returns from this function on an unexpected success, since the lines below read
  // error(), which is undefined while a value is held.
  ASSERT_FALSE(result.has_value()) << "passed, want: " << want.message;
  EXPECT_EQ(result.error().message, want.message);
  EXPECT_EQ(result.error().kind, want.kind) << result.error().message;
}

}  // namespace kivo::dsp::testing
