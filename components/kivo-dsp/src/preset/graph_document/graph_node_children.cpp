/*
 * Lists the ids a node refers to, in stored order and with dry before wet for a blend; a kind
 * without a branch here, such as a source, yields an empty list.
 */
#include "kivo-dsp/voice_graph.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::dsp {

// The views point into the node's own strings, so they hold only while the node is alive and
// unchanged.
std::vector<std::string_view> GraphNode::child_ids() const {
  std::vector<std::string_view> ids;
  if (const auto* effect = std::get_if<Effect>(&node)) {
    for (const auto& [name, input] : effect->inputs) ids.emplace_back(input);
  } else if (const auto* serial = std::get_if<Serial>(&node)) {
    ids.assign(serial->children.begin(), serial->children.end());
  } else if (const auto* parallel = std::get_if<Parallel>(&node)) {
    for (const ParallelBranch& branch : parallel->branches) ids.emplace_back(branch.node);
  } else if (const auto* blend = std::get_if<Blend>(&node)) {
    if (blend->dry) ids.emplace_back(*blend->dry);
    ids.emplace_back(blend->wet);
  }
  return ids;
}

}  // namespace kivo::dsp
