/*
 * Decides whether a graph preset document is acceptable and reports the first rule it breaks.
 * validate_dsp_preset_v2 runs the checks in a fixed order, from schema and identity through the
 * graph to size, and leaves the content hash for last. The hash comes from
 * encode_preset_canonical, which must not call the validation in turn, since the two would then
 * recurse without end.
 */
#include "kivo-dsp/graph_preset_validation.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/graph_validation.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;

std::unexpected<PresetValidationError> refuse(PresetErrorKind kind, std::string message) {
  return std::unexpected(PresetValidationError{kind, std::move(message)});
}

Check validate_schema(const DspPresetDocumentV2& document) {
  if (document.schema != kPresetSchema) return refuse(PresetErrorKind::UnsupportedSchema, "unsupported preset schema");
  if (document.schema_version == 2 || document.schema_version == 3) return {};
  // Older and newer versions fail with different kinds: version 1 gives UnsupportedSchema and
  // version 4 gives UnsupportedVersion, under the same message.
  return refuse(document.schema_version < 2 ? PresetErrorKind::UnsupportedSchema : PresetErrorKind::UnsupportedVersion,
                fmt::format("unsupported graph schema version {}", document.schema_version));
}

Check validate_graph_sections(const DspPresetDocumentV2& document) {
  if (auto ok = validate_graph_nodes(document.graph); !ok) return ok;
  if (auto ok = validate_embedded_songs(document); !ok) return ok;
  if (auto ok = validate_graph_output_section(document.output, document.graph); !ok) return ok;
  if (auto ok = validate_control_references(document); !ok) return ok;
  if (auto ok = validate_control_section(document); !ok) return ok;
  // The section check yields stereo paths on success; only its error matters here, so they are
  // dropped.
  if (auto paths = validate_stereo_section(document); !paths) return std::unexpected(std::move(paths.error()));
  return {};
}

Check validate_content_hash(const DspPresetDocumentV2& document) {
  // The hash is optional. A document without one passes, and only a hash that is present must have
  // the right form and match the content.
  if (!document.content_hash) return {};
  if (!is_lowercase_hex_digest(*document.content_hash)) {
    return std::unexpected(preset_validation_error("content hash must be 64 lowercase hexadecimal characters"));
  }
  auto hash = encode_preset_canonical(document);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (*hash != *document.content_hash) return std::unexpected(content_hash_mismatch_error());
  return {};
}

}  // namespace

// Returns the first node that needs schema version 3, or null. The pointer refers into the
// caller's nodes and lives no longer than they do.
const GraphNode* find_v3_only_node(std::span<const GraphNode> nodes) noexcept {
  for (const GraphNode& node : nodes) {
    if (std::holds_alternative<GraphNode::Source>(node.node)) return &node;
    const auto* effect = std::get_if<GraphNode::Effect>(&node.node);
    if (effect != nullptr && !effect->inputs.empty()) return &node;
  }
  return nullptr;
}

Check validate_dsp_preset_v2(const DspPresetDocumentV2& document) {
  if (auto ok = validate_schema(document); !ok) return ok;
  if (auto ok = validate_document_id(document.document_id); !ok) return ok;
  if (document.revision == 0) return std::unexpected(preset_validation_error("preset revision must be greater than zero"));
  if (auto ok = validate_preset_metadata(document.metadata); !ok) return ok;
  if (auto ok = validate_compatibility_v2(document.compatibility); !ok) return ok;
  // Version 3 documents may use these nodes freely; version 2 is refused at the first one, with
  // its id in the message.
  if (document.schema_version == 2) {
    if (const GraphNode* node = find_v3_only_node(document.graph.nodes)) {
      return std::unexpected(preset_validation_error(
          fmt::format("node '{}' uses a source or a side input, which needs schema_version 3", node->id())));
    }
  }
  if (auto ok = validate_graph_sections(document); !ok) return ok;
  if (auto ok = validate_public_provenance(document.public_provenance); !ok) return ok;
  // Writing into memory cannot fail, so "serialize graph: {}" has no cause here.
  if (write_preset_document_compact(document).size() > MAX_PRESET_BYTES) {
    // The limit applies to the compact form, and a document of exactly MAX_PRESET_BYTES still
    // passes.
    return refuse(PresetErrorKind::TooLarge, fmt::format("preset exceeds the {} byte limit", MAX_PRESET_BYTES));
  }
  return validate_content_hash(document);
}

}  // namespace kivo::dsp
