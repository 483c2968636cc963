#pragma once
// Helpers shared by the graph document checks. Private to kivo-dsp.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp::document {

// The first node of `nodes` whose id is `id` (exact bytes), or nullptr.
inline const GraphNode* find_graph_node(std::span<const GraphNode> nodes, std::string_view id) {
  for (const GraphNode& node : nodes) {
    if (node.id() == id) return &node;
  }
  return nullptr;
}

inline std::unexpected<PresetValidationError> refuse(PresetErrorKind kind, std::string message) {
  return std::unexpected(PresetValidationError{kind, std::move(message)});
}

inline std::unexpected<PresetValidationError> refuse(std::string message) {
  return refuse(PresetErrorKind::Invalid, std::move(message));
}

// Inclusive at both ends; NaN and infinities are outside every range.
inline bool within(double value, double min, double max) { return value >= min && value <= max; }

// The shortest decimal that reads back as the same double, never in exponent form, whole numbers
// without ".0": 2, 0.5, -40, 1000000, 0.01, 0.8999999761581421.
std::string plain_number(double value);

}  // namespace kivo::dsp::document
