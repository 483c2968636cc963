#pragma once
// The checks every preset document passes before it is used or stored, and the field checks they
// are built from. Each returns the first failure as a `PresetValidationError` whose message names
// the field and its bound; kind `Invalid` unless said otherwise. Validation only reads.
//
// Character classes:
//   identifier characters    A-Z a-z 0-9 and - . / : _ (every byte; nothing outside ASCII)
//   document id characters   A-Z a-z 0-9 and - . _
//   bounded finite number    finite, magnitude at most 1000000
//
// Pure functions; any thread. The chain check builds (and drops) one instance of each effect.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/text_field.h"

namespace kivo::dsp {

// The stored form of a content hash: exactly 64 characters 0-9 and a-f.
bool is_lowercase_hex_digest(std::string_view text) noexcept;

// An error of kind `Invalid` with a fixed message.
PresetValidationError preset_validation_error(std::string message);

// 1 to 64 visible characters, then identifier characters: "{field} contains unsupported characters".
std::expected<void, PresetValidationError> validate_identifier(std::string_view field, std::string_view text);
// Empty passes; else "cpu_tier" 1 to 16 identifier characters.
std::expected<void, PresetValidationError> validate_cpu_tier(std::string_view text);
// "{field} is not a bounded finite number" unless finite with magnitude at most 1000000.
std::expected<void, PresetValidationError> bounded_value_error(std::string_view field, double value);
// 3 to 128 visible characters, then "document_id contains path-unsafe characters".
std::expected<void, PresetValidationError> validate_document_id(std::string_view text);

// Texts, category, cpu_tier, at most 12 tags ("preset has more than 12 tags"), at most 24 controls
// ("preset has more than 24 controls"), each control's ids, label and numbers, and
// "control range or step is invalid" for min > max or step <= 0.
std::expected<void, PresetValidationError> validate_preset_metadata(const DspPresetMetadata& metadata);
// minimum_app_version, at most 64 required effects each built by the factory ("unknown required
// effect '{}'", kind `UnknownEffect`), at most 16 required capabilities each an identifier.
std::expected<void, PresetValidationError> validate_compatibility_v1(const DspPresetCompatibility& compatibility);
// Bounded numbers, gain_db in -60..24 and wet_mix in 0..1.
std::expected<void, PresetValidationError> validate_output_v1(double gain_db, double wet_mix);
// 1 to 64 effects with unique identifier instance ids, each built by the factory ("unknown effect
// '{}'", `UnknownEffect`) and its params checked and applied through `normalize_effect_params`.
std::expected<void, PresetValidationError> validate_effect_chain(std::span<const DspEffectDocument> chain);
// The one effect of the version 1 face that a graph preset's library entry carries: a neutral gain
// under this instance id.
inline constexpr std::string_view kGraphFaceInstanceId = "graph-only-stand-in";

// required_effects name exactly the chain's types (as sets); each control names a chain instance
// whose params object lists the control's param. The face of a graph preset (its chain the single
// kGraphFaceInstanceId gain) keeps the graph's controls, whose targets are the graph's effect nodes
// and were checked by the graph document's own rule: they are not looked up in the stand-in chain.
std::expected<void, PresetValidationError> validate_chain_references(const DspPresetDocumentV1& document);
// Absent passes; creator_handle (1..64) and community_preset_id (1..128) when not empty and
// forked_from (1..128) when present must be identifiers.
std::expected<void, PresetValidationError> validate_public_provenance(
    const std::optional<DspPresetPublicProvenance>& provenance);

// Schema ("unsupported preset schema", `UnsupportedSchema`), schema version (0: `UnsupportedSchema`,
// others: `UnsupportedVersion`), document id, revision ("preset revision must be greater than
// zero"), the sections above, the compact form against MAX_PRESET_BYTES (`TooLarge`), then the
// content hash when present: "content hash must be 64 lowercase hexadecimal characters", else
// compared with `preset_content_hash_v1` and its null-provenance form ("content hash does not
// match", `HashMismatch`).
std::expected<void, PresetValidationError> validate_dsp_preset_v1(const DspPresetDocumentV1& document);

}  // namespace kivo::dsp
