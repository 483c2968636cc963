#pragma once
// Version-1 preset documents (schema "kivo-live:dsp-preset", schema_version 1): a flat effect
// chain with the metadata, compatibility and public-provenance sections that graph presets share.
//
//   auto document = DspPresetDocumentV1::deserialize(bytes);   // read, checked, hash verified
//   if (!document) return fail(document.error().message);     // "preset revision must be greater than zero"
//   std::string file = document->serialize(base::json::Layout::kPretty);
//
// Reading follows one rule everywhere: a record's members are visited in ascending byte order of
// their names, an unknown name is refused at once ("unknown field `x`, expected one of ..."), each
// value must have its member's JSON type, and afterwards the first missing required member in
// declared order is reported ("missing field `name`"). A record may also be given as an array of
// its members in declared order. Section readers return the reader's message without position;
// the document reader wraps it as "invalid preset document: {}" of kind `Invalid`.
//
// Writing emits every member of every section in declared order, leaving out an absent
// `public_provenance`, `content_hash`, `community_revision` and `forked_from`. Floats are written
// shortest-round-trip with a fraction or exponent ("0.0", "0.1", "1e+16"), non-finite ones as null;
// `params` is written as stored, keys sorted. The writer neither validates nor completes a document.
//
// Plain values: copies are deep. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/legacy_controls.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// The cap on a preset file and on a document's compact re-serialisation, in bytes (inclusive).
inline constexpr std::size_t MAX_PRESET_BYTES = 65536;
inline constexpr std::string_view kPresetSchema = "kivo-live:dsp-preset";

// Member "metadata": what the user sees of a preset, with its key controls.
struct DspPresetMetadata {
  std::string name;
  std::string description;
  std::string icon;
  std::string category;
  std::vector<std::string> tags;
  std::string content_language;
  std::string cpu_tier;
  std::vector<DspPresetControl> controls;

  static std::expected<DspPresetMetadata, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;
  base::json::Value to_value() const;

  friend bool operator==(const DspPresetMetadata&, const DspPresetMetadata&) = default;
};

// Member "compatibility": what an application needs to use the preset.
struct DspPresetCompatibility {
  std::string minimum_app_version;
  std::vector<std::string> required_effects;
  std::vector<std::string> required_capabilities;

  static std::expected<DspPresetCompatibility, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;
  base::json::Value to_value() const;

  friend bool operator==(const DspPresetCompatibility&, const DspPresetCompatibility&) = default;
};

// Member "public_provenance": the preset's identity in the community catalogue.
struct DspPresetPublicProvenance {
  std::string creator_handle;
  std::string community_preset_id;
  std::optional<std::uint32_t> community_revision;
  std::optional<std::string> forked_from;

  // Null gives none.
  static std::expected<std::optional<DspPresetPublicProvenance>, std::string> deserialize(
      const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;
  // With `null_for_absent`, an absent community_revision or forked_from is written as null.
  base::json::Value to_value(bool null_for_absent = false) const;

  friend bool operator==(const DspPresetPublicProvenance&, const DspPresetPublicProvenance&) = default;
};

// One effect of a version-1 chain, in processing order.
struct DspEffectDocument {
  std::string effect_instance_id;
  std::string type;
  bool enabled = true;
  base::json::Value params;  // any JSON value, null included, as read

  // Reads the whole "chain" array.
  static std::expected<std::vector<DspEffectDocument>, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const DspEffectDocument&, const DspEffectDocument&) = default;
};

// The output stage of a version-1 chain.
struct DspPresetOutput {
  double gain_db = 0.0;
  double wet_mix = 1.0;  // share of processed signal, 1 = fully processed

  static std::expected<DspPresetOutput, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const DspPresetOutput&, const DspPresetOutput&) = default;
};

struct DspPresetDocumentV1 {
  std::string schema{kPresetSchema};
  std::uint32_t schema_version = 1;
  std::string document_id;
  std::uint32_t revision = 0;
  DspPresetMetadata metadata;
  DspPresetCompatibility compatibility;
  std::vector<DspEffectDocument> chain;
  DspPresetOutput output;
  std::optional<DspPresetPublicProvenance> public_provenance;
  std::optional<std::string> content_hash;

  // Reads a preset file: size cap, JSON, schema probe (version 1 only: 2 and 3 give
  // `UnsupportedVersion`), members, then `validate_dsp_preset_v1`. Errors as in preset_parse.h.
  static std::expected<DspPresetDocumentV1, PresetValidationError> deserialize(std::string_view bytes);
  // The member reader alone, on a parsed value: no cap, no schema probe, no validation.
  static std::expected<DspPresetDocumentV1, std::string> read_members(const base::json::Value& value);

  // Writes the document as one value into `out` (inside an enclosing document or alone).
  void serialize(base::json::TextWriter& out) const;
  // The document alone in the given layout.
  std::string serialize(base::json::Layout layout) const;
  // The value the content hash is computed over: every member but content_hash, sections written
  // out in full; non-finite floats become null. With `null_provenance`, public provenance lists its
  // absent community_revision and forked_from as null.
  base::json::Value to_value(bool null_provenance = false) const;

  friend bool operator==(const DspPresetDocumentV1&, const DspPresetDocumentV1&) = default;
};

}  // namespace kivo::dsp
