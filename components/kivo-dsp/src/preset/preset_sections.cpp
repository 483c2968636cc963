/*
 * Reads and writes the descriptive sections of a preset: metadata with its controls, compatibility
 * and public provenance. Each type has a field table for reading, a serialize that streams text,
 * and a to_value that builds a tree. The version-1 document calls both writers for its nested
 * sections, and its content hash is taken over the trees. A new member therefore belongs in all
 * three places, and adding it to to_value changes the hashes.
 */
#include "kivo-dsp/preset_document.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "preset/preset_records.h"

namespace kivo::base::json {

using dsp::DspPresetCompatibility;
using dsp::DspPresetControl;
using dsp::DspPresetMetadata;
using dsp::DspPresetPublicProvenance;

// No member has a fallback here, in contrast to the other tables in this file.
const FieldTable<DspPresetControl>& RecordTraits<DspPresetControl>::fields() {
  static const FieldTable<DspPresetControl> table{
      field("effect_instance_id", &DspPresetControl::effect_instance_id),
      field("param", &DspPresetControl::param),
      field("label", &DspPresetControl::label),
      field("min", &DspPresetControl::min),
      field("max", &DspPresetControl::max),
      field("step", &DspPresetControl::step),
  };
  return table;
}

// Only name lacks a fallback. A section holding just a name reads with empty strings and empty
// lists for the rest, and serialize then writes all of those out.
const FieldTable<DspPresetMetadata>& RecordTraits<DspPresetMetadata>::fields() {
  static const FieldTable<DspPresetMetadata> table{
      field("name", &DspPresetMetadata::name),
      field("description", &DspPresetMetadata::description, std::string()),
      field("icon", &DspPresetMetadata::icon, std::string()),
      field("category", &DspPresetMetadata::category, std::string()),
      field("tags", &DspPresetMetadata::tags, std::vector<std::string>()),
      field("content_language", &DspPresetMetadata::content_language, std::string()),
      field("cpu_tier", &DspPresetMetadata::cpu_tier, std::string()),
      field("controls", &DspPresetMetadata::controls, std::vector<DspPresetControl>()),
  };
  return table;
}

// Each member has a fallback, so an empty object is enough for this section.
const FieldTable<DspPresetCompatibility>& RecordTraits<DspPresetCompatibility>::fields() {
  static const FieldTable<DspPresetCompatibility> table{
      field("minimum_app_version", &DspPresetCompatibility::minimum_app_version, std::string()),
      field("required_effects", &DspPresetCompatibility::required_effects, std::vector<std::string>()),
      field("required_capabilities", &DspPresetCompatibility::required_capabilities, std::vector<std::string>()),
  };
  return table;
}

// The order of entries matters as well as the names, because an array form supplies its values by
// position. The two optional members come last, so a shorter array can leave them out.
const FieldTable<DspPresetPublicProvenance>& RecordTraits<DspPresetPublicProvenance>::fields() {
  static const FieldTable<DspPresetPublicProvenance> table{
      field("creator_handle", &DspPresetPublicProvenance::creator_handle, std::string()),
      field("community_preset_id", &DspPresetPublicProvenance::community_preset_id, std::string()),
      // Absent also where an array form ends before them.
      field("community_revision", &DspPresetPublicProvenance::community_revision, std::optional<std::uint32_t>()),
      field("forked_from", &DspPresetPublicProvenance::forked_from, std::optional<std::string>()),
  };
  return table;
}

}  // namespace kivo::base::json

namespace kivo::dsp {
namespace {

using base::json::TextWriter;
using base::json::Value;

// An empty list is still written, as an empty array.
void write_strings(TextWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

Value string_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list an array and not null. The semantic hash
  // would tell the two apart: an array adds its tag and a count of 0, null only its tag.
  Value array = Value::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

}  // namespace

// Reads a list of controls, as metadata stores them, not a single control.
std::expected<std::vector<DspPresetControl>, std::string> DspPresetControl::deserialize(const Value& value) {
  return base::json::read_value<std::vector<DspPresetControl>>(value);
}

// Members go out in the order of the field table. The three numbers use the document number
// format, like the output section.
void DspPresetControl::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("effect_instance_id");
  out.string(effect_instance_id);
  out.key("param");
  out.string(param);
  out.key("label");
  out.string(label);
  out.key("min");
  out.f64(min, base::json::kDocumentF64Format);
  out.key("max");
  out.f64(max, base::json::kDocumentF64Format);
  out.key("step");
  out.f64(step, base::json::kDocumentF64Format);
  out.end_object();
}

// The numbers pass through number_or_null here, whereas serialize hands them to the text writer
// directly.
Value DspPresetControl::to_value() const {
  return Value{{"effect_instance_id", effect_instance_id}, {"param", param}, {"label", label},
               {"min", base::json::number_or_null(min)}, {"max", base::json::number_or_null(max)},
               {"step", base::json::number_or_null(step)}};
}

std::expected<DspPresetMetadata, std::string> DspPresetMetadata::deserialize(const Value& value) {
  return base::json::read_record<DspPresetMetadata>(value);
}

// Nothing is skipped when empty, so members that were missing on input appear in the saved text
// with their default values.
void DspPresetMetadata::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("name");
  out.string(name);
  out.key("description");
  out.string(description);
  out.key("icon");
  out.string(icon);
  out.key("category");
  out.string(category);
  out.key("tags");
  write_strings(out, tags);
  out.key("content_language");
  out.string(content_language);
  out.key("cpu_tier");
  out.string(cpu_tier);
  out.key("controls");
  out.begin_array();
  for (const DspPresetControl& control : controls) control.serialize(out);
  out.end_array();
  out.end_object();
}

// Controls are converted first so that the finished array can be moved into the object. The order
// of members in the braces does not affect the hash, since the value model sorts them by key.
Value DspPresetMetadata::to_value() const {
  Value control_values = Value::array();
  for (const DspPresetControl& control : controls) control_values.push_back(control.to_value());
  return Value{{"name", name},
               {"description", description},
               {"icon", icon},
               {"category", category},
               {"tags", string_array(tags)},
               {"content_language", content_language},
               {"cpu_tier", cpu_tier},
               {"controls", std::move(control_values)}};
}

std::expected<DspPresetCompatibility, std::string> DspPresetCompatibility::deserialize(const Value& value) {
  return base::json::read_record<DspPresetCompatibility>(value);
}

void DspPresetCompatibility::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("minimum_app_version");
  out.string(minimum_app_version);
  out.key("required_effects");
  write_strings(out, required_effects);
  out.key("required_capabilities");
  write_strings(out, required_capabilities);
  out.end_object();
}

// Both lists go through string_array, so empty requirements are present as empty arrays and count
// towards the hash.
Value DspPresetCompatibility::to_value() const {
  return Value{{"minimum_app_version", minimum_app_version},
               {"required_effects", string_array(required_effects)},
               {"required_capabilities", string_array(required_capabilities)}};
}

// Returns an optional inside the expected, so having no provenance is a valid result and distinct
// from a read error.
std::expected<std::optional<DspPresetPublicProvenance>, std::string> DspPresetPublicProvenance::deserialize(
    const Value& value) {
  return base::json::read_value<std::optional<DspPresetPublicProvenance>>(value);
}

// The two strings are written even when empty, while the optional members are skipped when absent.
// The text form never writes null for them; only to_value can.
void DspPresetPublicProvenance::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("creator_handle");
  out.string(creator_handle);
  out.key("community_preset_id");
  out.string(community_preset_id);
  if (community_revision) {
    out.key("community_revision");
    out.unsigned_integer(*community_revision);
  }
  if (forked_from) {
    out.key("forked_from");
    out.string(*forked_from);
  }
  out.end_object();
}

// With both optional members absent, the object has two members by default and four, two of them
// null, when null_for_absent is true. The hash covers the member count, the keys and the nulls, so
// the two forms hash differently. Members that are set look the same in either form.
Value DspPresetPublicProvenance::to_value(bool null_for_absent) const {
  Value object{{"creator_handle", creator_handle}, {"community_preset_id", community_preset_id}};
  if (community_revision) {
    object["community_revision"] = *community_revision;
  } else if (null_for_absent) {
    object["community_revision"] = nullptr;
  }
  if (forked_from) {
    object["forked_from"] = *forked_from;
  } else if (null_for_absent) {
    object["forked_from"] = nullptr;
  }
  return object;
}

}  // namespace kivo::dsp
