#pragma once
// How the nodes of a graph preset refer to each other: the ids one node names, and the effect and
// source nodes in the order the graph processes them.
//
//   for (const GraphNode* node : collect_graph_effects(document)) preview(node->id());
//
// Pure functions over a document the caller holds; the returned views and pointers live as long as
// the document is unchanged. Any thread.

#include <string_view>
#include <vector>

#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

// A serial node's children, a parallel node's branch nodes, a blend's dry (when present) then wet,
// an effect's side-input nodes in ascending input-name order; nothing for a source.
std::vector<std::string_view> node_references(const GraphNode& node);

// The effect and source nodes reached from the root, depth first: a container contributes its
// references in order, an effect's side inputs come before the effect. A node reached twice (a
// shared side input) or an id that names no node is taken once or skipped, so a malformed graph
// still gives a finite list.
std::vector<const GraphNode*> collect_graph_effects(const DspPresetDocumentV2& document);

}  // namespace kivo::dsp
