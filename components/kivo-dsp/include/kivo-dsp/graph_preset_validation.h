#pragma once
// The check of a whole graph preset document (schema_version 2 or 3), run by the graph preset
// reader on every document it gives out, before a graph preset is stored and before a running
// graph is built from one:
//
//   if (auto ok = validate_dsp_preset_v2(document); !ok) return fail(ok.error().message);
//
// Order, stopping at the first failure:
//   schema                          UnsupportedSchema   "unsupported preset schema"
//   schema_version not 2 or 3       UnsupportedSchema (0, 1) / UnsupportedVersion (4 and up)
//                                                       "unsupported graph schema version {n}"
//   document_id, revision ("preset revision must be greater than zero"), metadata,
//   compatibility (validate_compatibility_v2)
//   version 2 only: find_v3_only_node
//                                   "node '{id}' uses a source or a side input, which needs schema_version 3"
//   the graph checks of graph_validation.h in their order (nodes, songs, output, control
//   references, control section, stereo), each error unchanged
//   public provenance
//   compact text over MAX_PRESET_BYTES   TooLarge       "preset exceeds the 65536 byte limit"
//   content_hash, when present: "content hash must be 64 lowercase hexadecimal characters", then
//   compared with encode_preset_canonical; a difference is HashMismatch "content hash does not
//   match". Graph presets have exactly one accepted hash.
//
// Reads only. Costs about as much as building the graph once (the node checks build every
// effect). Pure functions; any thread but the audio thread.

#include <expected>
#include <span>

#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

// minimum_app_version (0 to 32 visible characters), at most 64 required effects each a known type
// id ("unknown required effect '{}'", `UnknownEffect`; nothing is built), at most 16 required
// capabilities each an identifier.
std::expected<void, PresetValidationError> validate_compatibility_v2(const DspPresetCompatibility& compatibility);

// The first node in list order that is a source, or an effect with a side input; null when none.
const GraphNode* find_v3_only_node(std::span<const GraphNode> nodes) noexcept;

std::expected<void, PresetValidationError> validate_dsp_preset_v2(const DspPresetDocumentV2& document);

}  // namespace kivo::dsp
