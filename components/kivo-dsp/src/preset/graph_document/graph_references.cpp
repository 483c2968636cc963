/*
 * Walks a voice graph from its root and collects its processing nodes so that what a node refers
 * to comes before the node itself: a serial root with children a and b, where a takes s as side
 * input, gives s, a, b.
 */
#include "kivo-dsp/graph_references.h"

#include <set>
#include <string>
#include <unordered_map>

namespace kivo::dsp {

std::vector<std::string_view> node_references(const GraphNode& node) { return node.child_ids(); }

std::vector<const GraphNode*> collect_graph_effects(const DspPresetDocumentV2& document) {
  std::unordered_map<std::string_view, const GraphNode*> by_id;
  for (const GraphNode& node : document.graph.nodes) by_id.emplace(node.id(), &node);
  std::vector<const GraphNode*> found;
  std::set<std::string_view> visited;
  // An explicit stack keeps deep graphs off the call stack: each frame is a node and how many of
  // its references were walked.
  struct Frame {
    const GraphNode* node;
    std::vector<std::string_view> references;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto enter = [&](std::string_view id) {
    const auto it = by_id.find(id);
    // Unknown ids are skipped, and an id is marked on entry, so a shared node appears once and a
    // cycle cannot keep the walk going.
    if (it == by_id.end() || !visited.insert(id).second) return;
    stack.push_back(Frame{it->second, node_references(*it->second)});
  };
  enter(document.graph.root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.references.size()) {
      // next is advanced before enter, whose push_back may reallocate the stack and leave top
      // dangling.
      const std::string_view id = top.references[top.next++];
      enter(id);
      continue;
    }
    const GraphNode* node = top.node;
    stack.pop_back();
    const std::size_t kind = node->node.index();
    // These are the first two alternatives of the node variant; reordering them would change what
    // is collected.
    if (kind == 0 || kind == 1) found.push_back(node);
  }
  return found;
}

}  // namespace kivo::dsp
