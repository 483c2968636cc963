/*
 * Reads old voice preset files and converts them to version 1 documents.
 * LegacyVoicePreset::deserialize checks size and JSON shape, legacy_preset_to_v1 cleans the text
 * and rebuilds the chain through the effect factory, and import_legacy_voice_preset then puts in
 * the caller's id and minimum version and adds the content hash. Bad effects fail the whole
 * conversion, while tags and controls that cannot be used are left out.
 */
#include "kivo-dsp/legacy_voice_preset.h"

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/sha256.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_config_record.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_check.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::base::json {

using dsp::LegacyPresetControl;
using dsp::LegacyVoicePreset;

template <>
struct RecordTraits<LegacyPresetControl> {
  static constexpr std::string_view kName = "LegacyPresetControl";
  static const FieldTable<LegacyPresetControl>& fields() {
    static const FieldTable<LegacyPresetControl> table{
        field("effect", &LegacyPresetControl::effect),
        field("param", &LegacyPresetControl::param),
        field("label", &LegacyPresetControl::label),
        field("min", &LegacyPresetControl::min),
        field("max", &LegacyPresetControl::max),
        field("step", &LegacyPresetControl::step),
    };
    return table;
  }
};

template <>
struct RecordTraits<LegacyVoicePreset> {
  static constexpr std::string_view kName = "LegacyVoicePreset";
  static const FieldTable<LegacyVoicePreset>& fields() {
    // Fields with a third argument may be absent and then take that default; name and effects have
    // none, so a file must supply them.
    static const FieldTable<LegacyVoicePreset> table{
        field("name", &LegacyVoicePreset::name),
        field("description", &LegacyVoicePreset::description, std::string()),
        field("icon", &LegacyVoicePreset::icon, std::string()),
        field("category", &LegacyVoicePreset::category, std::string()),
        field("tags", &LegacyVoicePreset::tags, std::vector<std::string>()),
        field("cpu_tier", &LegacyVoicePreset::cpu_tier, std::string()),
        field("key_params", &LegacyVoicePreset::key_params, std::vector<LegacyPresetControl>()),
        field("effects", &LegacyVoicePreset::effects),
    };
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::dsp {
namespace {

using base::json::Value;

constexpr std::size_t kMaxLegacyEffects = 64;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxDescriptionChars = 500;
constexpr std::size_t kMaxIconChars = 16;
constexpr std::size_t kMaxCategoryChars = 48;
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxTags = 12;
constexpr std::size_t kMaxCpuTierChars = 16;
constexpr std::size_t kDocumentIdHashDigits = 32;

PresetValidationError json_error(std::string_view reason) {
  return PresetValidationError{PresetErrorKind::Json, fmt::format("invalid legacy preset: {}", reason)};
}

// The records of the file refuse a repeated member: the outermost value, and each element of
// `key_params` and `effects` (object form, or array form inside an array-form file). Everything
// below them, `params` included, is free JSON where the last value of a repeated key stands.
base::json::DuplicateAction legacy_duplicate_rule(std::span<const std::string> place) {
  using base::json::DuplicateAction;
  if (place.empty()) return DuplicateAction::kRefuse;
  // An array element adds an empty step to the place. An effect record is at "effects" plus one
  // empty step, two in all, and refuses repeats; its params object lies one step deeper, so there
  // the last value wins.
  if (place.size() == 2 && place[1].empty() &&
      (place[0] == "key_params" || place[0] == "effects" || place[0].empty())) {
    return DuplicateAction::kRefuse;
  }
  return DuplicateAction::kLastWins;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" for the last byte of the outermost value: where a reader that checks a
// record as it closes it would stop. Columns count bytes, as the parser's own positions do.
std::string end_of_value_position(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && is_json_blank(bytes[end - 1])) --end;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start);
}

// For fields where an empty string is acceptable: text with no usable character becomes empty
// instead of an error.
std::string clean_token_or_empty(std::string_view text, std::size_t max_chars) {
  return clean_legacy_token(text, max_chars).value_or(std::string());
}

// One legacy chain entry built through the factory: the parameters the effect reports once the
// old ones are applied, under the instance id "<type>-<position>".
std::expected<DspEffectDocument, PresetValidationError> convert_effect(const EffectConfig& legacy,
                                                                       std::size_t position) {
  // The effect is built only to normalise the parameters and is destroyed on return; no audio runs
  // through it.
  std::unique_ptr<Effect> effect = create_effect(legacy.type);
  if (!effect) {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::UnknownEffect, fmt::format("unknown effect '{}' in legacy preset", legacy.type)});
  }
  // Checked before the effect sees the values, and the values it reports back are checked again
  // below, since they are what the document stores.
  if (auto ok = validate_param_value(legacy.params, "legacy params"); !ok) return std::unexpected(ok.error());
  if (auto applied = effect->set_params(legacy.params); !applied) {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::InvalidParams,
        fmt::format("invalid parameters for legacy effect '{}': {}", legacy.type, applied.error().text())});
  }
  Value canonical = effect->params();
  if (auto ok = validate_param_value(canonical, "canonical legacy params"); !ok) {
    return std::unexpected(ok.error());
  }
  // The position makes ids unique when a type repeats. It counts from 1, so a chain of gain,
  // reverb, gain gets gain-1, reverb-2 and gain-3. A disabled effect stays in the chain with its
  // flag.
  return DspEffectDocument{fmt::format("{}-{}", legacy.type, position), legacy.type, legacy.enabled,
                           std::move(canonical)};
}

}  // namespace

std::expected<LegacyVoicePreset, PresetValidationError> LegacyVoicePreset::deserialize(std::string_view bytes) {
  // Tested before parsing, so an oversized file costs no parse. Exactly MAX_PRESET_BYTES is
  // allowed.
  if (bytes.size() > MAX_PRESET_BYTES) {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::TooLarge, fmt::format("preset exceeds the {} byte limit", MAX_PRESET_BYTES)});
  }
  // Repeated members have to be judged during the parse, because the finished value no longer
  // shows that a key occurred twice.
  auto value = base::json::parse(bytes, {base::json::DuplicateKeys::kByPlace, legacy_duplicate_rule});
  if (!value) return std::unexpected(json_error(value.error().text()));
  auto preset = base::json::read_record<LegacyVoicePreset>(*value);
  if (!preset) return std::unexpected(json_error(preset.error() + end_of_value_position(bytes)));
  return std::move(*preset);
}

std::string legacy_document_id(std::string_view identity_key) {
  // The same key gives the same id each time. 32 hexadecimal digits are 128 bits of the digest,
  // and with the prefix the id is 39 characters long.
  return "legacy-" + base::sha256_hex(base::sha256(identity_key)).substr(0, kDocumentIdHashDigits);
}

std::expected<DspPresetDocumentV1, PresetValidationError> legacy_preset_to_v1(const LegacyVoicePreset& preset,
                                                                             std::string_view identity_key) {
  std::string name = strip_control_characters(preset.name, kMaxNameChars);
  // Tested after stripping, so a name made only of control characters is refused as too short.
  if (auto ok = validate_text_field("name", name, 1, kMaxNameChars); !ok) return std::unexpected(ok.error());
  if (preset.effects.empty() || preset.effects.size() > kMaxLegacyEffects) {
    return std::unexpected(
        preset_validation_error(fmt::format("legacy preset must contain 1 to {} effects", kMaxLegacyEffects)));
  }

  std::vector<DspEffectDocument> chain;
  chain.reserve(preset.effects.size());
  // Collects each type once and in sorted order for required_effects: gain, reverb, gain yields
  // gain and reverb, whatever the order of the chain.
  std::set<std::string> chain_types;  // std::string orders by bytes
  for (std::size_t i = 0; i < preset.effects.size(); ++i) {
    auto converted = convert_effect(preset.effects[i], i + 1);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // Must come before the move in the next statement, which leaves converted->type unspecified.
    chain_types.insert(converted->type);
    chain.push_back(std::move(*converted));
  }

  DspPresetDocumentV1 document;
  document.document_id = legacy_document_id(identity_key);
  document.revision = 1;

  DspPresetMetadata& metadata = document.metadata;
  metadata.name = std::move(name);
  metadata.description = strip_control_characters(preset.description, kMaxDescriptionChars);
  metadata.icon = strip_control_characters(preset.icon, kMaxIconChars);
  metadata.category = clean_token_or_empty(preset.category, kMaxCategoryChars);
  for (const std::string& tag : preset.tags) {
    // The limit counts tags that were kept. One that cleans to nothing takes no place, so a
    // thirteenth tag can still get in. Duplicates are not removed.
    if (metadata.tags.size() == kMaxTags) break;
    if (auto cleaned = clean_legacy_token(tag, kMaxTagChars)) metadata.tags.push_back(std::move(*cleaned));
  }
  metadata.cpu_tier = clean_token_or_empty(preset.cpu_tier, kMaxCpuTierChars);
  // Bound to the converted chain, because that is where the instance ids exist and where the
  // parameters have the names the effects now report. It must run before chain is moved into the
  // document below.
  metadata.controls = convert_legacy_controls(preset.key_params, std::span<const DspEffectDocument>(chain));

  document.compatibility.minimum_app_version = std::string(kLegacyMinimumAppVersion);
  document.compatibility.required_effects.assign(chain_types.begin(), chain_types.end());
  document.chain = std::move(chain);

  // A last check on the assembled document, since the cleaning above limits single fields only. No
  // content hash is set at this point.
  if (auto ok = validate_dsp_preset_v1(document); !ok) return std::unexpected(std::move(ok.error()));
  return document;
}

std::expected<DspPresetDocumentV1, PresetValidationError> import_legacy_voice_preset(
    const LegacyVoicePreset& preset, std::string_view document_id, std::string_view minimum_app_version) {
  // document_id serves as the identity key here, but the id derived from it is replaced two
  // statements later, so the result carries the caller's id unchanged.
  auto document = legacy_preset_to_v1(preset, document_id);
  if (!document) return document;
  document->document_id = std::string(document_id);
  document->compatibility.minimum_app_version = std::string(minimum_app_version);
  // Taken after the id and the version are replaced, so that it is computed on the document as it
  // will be returned. Later changes would need a new hash.
  auto hash = preset_content_hash_v1(*document);
  if (!hash) return std::unexpected(std::move(hash.error()));
  document->content_hash = std::move(*hash);
  // The earlier validation saw the derived id and the default version, so the caller's values and
  // the new hash have to be checked here.
  if (auto ok = validate_dsp_preset_v1(*document); !ok) return std::unexpected(std::move(ok.error()));
  return document;
}

}  // namespace kivo::dsp
