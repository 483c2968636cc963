/*
 * Reads, checks and writes version-1 preset documents. Bytes pass through the shared probe first,
 * then the field tables turn the parsed value into a struct, and validation runs last on the
 * filled struct. Output has two routes: a text writer for storage, and to_value, whose tree is
 * what the version-1 content hash is computed from. The field tables, the text writers and
 * to_value each spell out the member names, so a new member has to be added to each by hand.
 */
#include "kivo-dsp/preset_document.h"

#include <string>
#include <utility>
#include <vector>


#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "preset/preset_probe.h"
#include "preset/preset_records.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::base::json {

using dsp::DspEffectDocument;
using dsp::DspPresetDocumentV1;
using dsp::DspPresetOutput;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. None of these members is given a fallback value, unlike those of DspPresetOutput.
const FieldTable<DspEffectDocument>& RecordTraits<DspEffectDocument>::fields() {
  static const FieldTable<DspEffectDocument> table{
      field("effect_instance_id", &DspEffectDocument::effect_instance_id),
      field("type", &DspEffectDocument::type),
      field("enabled", &DspEffectDocument::enabled),
      field("params", &DspEffectDocument::params),
  };
  return table;
}

// The third argument is the value a missing member takes. 0.0 and 1.0 are also the only values
// v1_document_to_runtime_preset accepts, so a document that omits both members still converts.
const FieldTable<DspPresetOutput>& RecordTraits<DspPresetOutput>::fields() {
  static const FieldTable<DspPresetOutput> table{
      field("gain_db", &DspPresetOutput::gain_db, 0.0),
      field("wet_mix", &DspPresetOutput::wet_mix, 1.0),
  };
  return table;
}

// Only output has an explicit fallback here, a default-constructed DspPresetOutput.
const FieldTable<DspPresetDocumentV1>& RecordTraits<DspPresetDocumentV1>::fields() {
  static const FieldTable<DspPresetDocumentV1> table{
      field("schema", &DspPresetDocumentV1::schema),
      field("schema_version", &DspPresetDocumentV1::schema_version),
      field("document_id", &DspPresetDocumentV1::document_id),
      field("revision", &DspPresetDocumentV1::revision),
      field("metadata", &DspPresetDocumentV1::metadata),
      field("compatibility", &DspPresetDocumentV1::compatibility),
      field("chain", &DspPresetDocumentV1::chain),
      field("output", &DspPresetDocumentV1::output, DspPresetOutput{}),
      field("public_provenance", &DspPresetDocumentV1::public_provenance),
      field("content_hash", &DspPresetDocumentV1::content_hash),
  };
  return table;
}

}  // namespace kivo::base::json

namespace kivo::dsp {
namespace {

using base::json::TextWriter;
using base::json::Value;

// The same constant formats the control ranges in preset_sections.cpp, so numbers in params,
// output and controls are printed alike.
constexpr const auto& kF64 = base::json::kDocumentF64Format;

}  // namespace

// Reads the whole chain, not one effect: the value is taken as a list, and the field table above
// applies to its elements.
std::expected<std::vector<DspEffectDocument>, std::string> DspEffectDocument::deserialize(const Value& value) {
  return base::json::read_value<std::vector<DspEffectDocument>>(value);
}

// params is handed over as a ready JSON value, so the number format has to be passed along with
// it.
void DspEffectDocument::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("effect_instance_id");
  out.string(effect_instance_id);
  out.key("type");
  out.string(type);
  out.key("enabled");
  out.boolean(enabled);
  out.key("params");
  out.value(params, kF64);
  out.end_object();
}

std::expected<DspPresetOutput, std::string> DspPresetOutput::deserialize(const Value& value) {
  return base::json::read_record<DspPresetOutput>(value);
}

// Both members are written even at their defaults, so a document read without an output section
// gains one when it is saved.
void DspPresetOutput::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("gain_db");
  out.f64(gain_db, kF64);
  out.key("wet_mix");
  out.f64(wet_mix, kF64);
  out.end_object();
}

namespace detail {

// Expects a value whose version was already found to be 1; both callers test that first. Reading
// comes before validation because the rules need a filled struct. Read errors are plain strings
// and get a prefix here, while validation errors pass through unchanged.
std::expected<DspPresetDocumentV1, PresetValidationError> v1_document_from_value(const Value& value) {
  auto document = DspPresetDocumentV1::read_members(value);
  if (!document) return std::unexpected(preset_validation_error("invalid preset document: " + document.error()));
  if (auto valid = validate_dsp_preset_v1(*document); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*document);
}

}  // namespace detail

// The probe lets versions 1 to 3 through, so the test below turns away 2 and 3. A version-2
// document ends as UnsupportedVersion, "unsupported preset schema version 2".
std::expected<DspPresetDocumentV1, PresetValidationError> DspPresetDocumentV1::deserialize(std::string_view bytes) {
  auto probed = detail::probe_preset_bytes(bytes);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (probed->schema_version != 1) {
    return std::unexpected(
        detail::unsupported_version_error(PresetErrorKind::UnsupportedVersion, probed->schema_version));
  }
  return detail::v1_document_from_value(probed->value);
}

// Fills the struct only. It neither probes the schema nor runs validate_dsp_preset_v1, so a result
// from here may still break the preset rules.
std::expected<DspPresetDocumentV1, std::string> DspPresetDocumentV1::read_members(const Value& value) {
  return base::json::read_record<DspPresetDocumentV1>(value);
}

void DspPresetDocumentV1::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("schema");
  out.string(schema);
  out.key("schema_version");
  out.unsigned_integer(schema_version);
  out.key("document_id");
  out.string(document_id);
  out.key("revision");
  out.unsigned_integer(revision);
  out.key("metadata");
  metadata.serialize(out);
  out.key("compatibility");
  compatibility.serialize(out);
  out.key("chain");
  out.begin_array();
  for (const DspEffectDocument& effect : chain) effect.serialize(out);
  out.end_array();
  out.key("output");
  output.serialize(out);
  // An absent optional leaves no key at all, rather than a null.
  if (public_provenance) {
    out.key("public_provenance");
    public_provenance->serialize(out);
  }
  if (content_hash) {
    out.key("content_hash");
    out.string(*content_hash);
  }
  out.end_object();
}

std::string DspPresetDocumentV1::serialize(base::json::Layout layout) const {
  TextWriter out(layout);
  serialize(out);
  return out.take();
}

// content_hash is left out on purpose, because preset_content_hash_v1 hashes this tree and a hash
// cannot cover itself. null_provenance matters only when public_provenance is set: its absent
// optional members then appear as explicit nulls, which changes the hash.
Value DspPresetDocumentV1::to_value(bool null_provenance) const {
  Value effects = Value::array();
  for (const DspEffectDocument& effect : chain) {
    effects.push_back(Value{{"effect_instance_id", effect.effect_instance_id},
                            {"type", effect.type},
                            {"enabled", effect.enabled},
                            {"params", effect.params}});
  }
  Value object{{"schema", schema},
               {"schema_version", schema_version},
               {"document_id", document_id},
               {"revision", revision},
               {"metadata", metadata.to_value()},
               {"compatibility", compatibility.to_value()},
               {"chain", std::move(effects)},
               {"output", Value{{"gain_db", base::json::number_or_null(output.gain_db)},
                                {"wet_mix", base::json::number_or_null(output.wet_mix)}}}};
  if (public_provenance) object["public_provenance"] = public_provenance->to_value(null_provenance);
  return object;
}

}  // namespace kivo::dsp
