/*
 * Hashes graph presets, prepares them for saving and checks what was stored. The hash is taken
 * without the content_hash member, so a document can carry its own hash.
 */
#include "kivo-dsp/graph_preset_store.h"

#include <utility>

#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::dsp {

std::expected<std::string, PresetValidationError> encode_preset_canonical(const DspPresetDocumentV2& document) {
  // The value of a copy without its hash; erasing the member from the value gives the same tree
  // without copying the document.
  base::json::Value value = document.to_value();
  value.erase("content_hash");
  return preset_semantic_hash(value);
}

std::expected<SavedGraphPreset, PresetValidationError> serialize_preset_document_for_save(
    const DspPresetDocumentV2& document) {
  if (auto ok = validate_dsp_preset_v2(document); !ok) return std::unexpected(std::move(ok.error()));
  SavedGraphPreset saved{document.to_saved_text(), std::nullopt};
  // A hash that cannot be computed does not fail the save: the text is returned and content_hash
  // stays empty.
  if (auto hash = encode_preset_canonical(document)) saved.content_hash = std::move(*hash);
  return saved;
}

bool verify_stored_graph_preset(const DspPresetDocumentV2& saved, const std::optional<std::string>& expected_hash,
                                std::string_view stored_bytes) {
  // The hash is recomputed from the parsed bytes and does not rely on one written inside them.
  auto stored = parse_graph_preset_document(stored_bytes);
  if (!stored || stored->document_id != saved.document_id) return false;
  auto hash = encode_preset_canonical(*stored);
  const std::optional<std::string> actual = hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
  // Two empty optionals compare equal, so a missing expected hash matches only when hashing the
  // stored document fails too.
  return actual == expected_hash;
}

}  // namespace kivo::dsp
