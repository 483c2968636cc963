#pragma once
// The content hash of graph preset documents and the steps around storing one in a file:
//
//   auto saved = serialize_preset_document_for_save(document);          // validated text + hash
//   if (!saved) return fail(saved.error().message);
//   write_file_atomic(path, saved->text, 0600, MAX_PRESET_BYTES);   // never more than the reader takes
//   auto bytes = read_file_capped(path, MAX_PRESET_BYTES + 1);
//   if (!verify_stored_graph_preset(document, saved->content_hash, *bytes))
//     return fail("stored preset did not match the requested document");
//
// The content hash is preset_semantic_hash (preset_hash.h) of the document's JSON value
// (DspPresetDocumentV2::to_value) without `content_hash`: it depends on what the document means,
// never on key order, spacing or number spelling, and the stored hash never influences its own.
//
// Pure functions; any thread but the audio thread (they allocate).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// 64 lowercase hexadecimal digits. A graph document's value holds no non-finite number (those are
// written as null), so this does not fail in practice; the encoder's error is passed on unchanged.
std::expected<std::string, PresetValidationError> encode_preset_canonical(const DspPresetDocumentV2& document);

struct SavedGraphPreset {
  std::string text;                         // DspPresetDocumentV2::to_saved_text
  std::optional<std::string> content_hash;  // the read-back's expected hash; absent when it failed
};

// validate_dsp_preset_v2 (its error unchanged), the saved text and the content hash.
std::expected<SavedGraphPreset, PresetValidationError> serialize_preset_document_for_save(
    const DspPresetDocumentV2& document);

// The read-back check of a stored preset file: true when `stored_bytes` read as a graph preset
// (parse_graph_preset_document) with the saved document's `document_id`, and its content hash
// equals `expected_hash` (or both are absent). False for everything else; never fails.
bool verify_stored_graph_preset(const DspPresetDocumentV2& saved, const std::optional<std::string>& expected_hash,
                                std::string_view stored_bytes);

}  // namespace kivo::dsp
