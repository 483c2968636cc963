#pragma once
// Voice files from before versioned preset documents, and their conversion into a version-1
// preset that passes validate_dsp_preset_v1.
//
//   auto legacy = LegacyVoicePreset::deserialize(file_bytes);
//   if (!legacy) return fail(legacy.error().message);   // "invalid legacy preset: missing field ..."
//   auto document = legacy_preset_to_v1(*legacy, "presets/robot.json");
//
// The file is one JSON object (or, as every record of this format, an array of its members in
// declared order). Members it does not know are ignored, a member given twice is refused, and a
// present member must have its type: null is refused everywhere but for an effect's
// `effect_instance_id`. Effects are the chain entries of voice_preset.h, read by their own record
// reader.
//
// The conversion builds each effect through the first-generation factory, applies the old
// parameters and stores what the effect reports back, so a converted document always carries every
// parameter of every effect. Instance ids are renumbered "<type>-<position>"; the old ids are read
// and dropped. Texts are cleaned rather than refused: control characters are removed, long texts
// are cut, category, tags and cpu_tier keep only identifier characters, and key parameters that
// cannot be attached to the converted chain are dropped without a message.
//
// Pure functions; any thread, several at once. A conversion allocates and builds (and drops) one
// effect instance per chain entry.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/legacy_controls.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::dsp {

// The minimum application version a converted document states unless the importer names another.
inline constexpr std::string_view kLegacyMinimumAppVersion = "1.2.5";

// An old voice file; members in declared order.
struct LegacyVoicePreset {
  std::string name;  // required
  std::string description;
  std::string icon;
  std::string category;
  std::vector<std::string> tags;
  std::string cpu_tier;
  std::vector<LegacyPresetControl> key_params;
  std::vector<EffectConfig> effects;  // required, in chain order

  // The file's bytes, borrowed. More than MAX_PRESET_BYTES: `TooLarge` "preset exceeds the 65536
  // byte limit", nothing parsed. Anything the reader refuses (malformed JSON, a wrong type, a
  // missing `name` or `effects`, a repeated member, trailing characters, nesting past the JSON
  // layer's limit): `Json` "invalid legacy preset: {reason} at line L column C". Faults of the
  // document's structure are found after parsing and are placed at the end of the outermost JSON
  // value; syntax faults and repeated members at the byte where the parser stopped.
  static std::expected<LegacyVoicePreset, PresetValidationError> deserialize(std::string_view bytes);

  friend bool operator==(const LegacyVoicePreset&, const LegacyVoicePreset&) = default;
};

// "legacy-" and the first 32 hexadecimal digits of the SHA-256 of `identity_key`'s bytes: the same
// key always gives the same id. A file found by path is keyed by the caller, for instance by its
// folder and its lower-case file name joined by "/".
std::string legacy_document_id(std::string_view identity_key);

// Converts and validates; the first failure ends the conversion:
//   name empty after cleaning          Invalid        "name must contain 1 to 80 visible characters"
//   0 or more than 64 effects          Invalid        "legacy preset must contain 1 to 64 effects"
//   a type the factory does not build  UnknownEffect  "unknown effect '{type}' in legacy preset"
//   params that fail the value check   InvalidParams  "legacy params ..." / "canonical legacy params ..."
//   params the effect refuses          InvalidParams  "invalid parameters for legacy effect '{type}': {reason}"
// then any failure of validate_dsp_preset_v1 on the assembled document ("preset has more than 24
// controls", "control max is not a bounded finite number", ...). The document has revision 1,
// minimum_app_version kLegacyMinimumAppVersion, required_effects the chain's distinct types in
// byte order, a neutral output, no provenance and no content hash.
std::expected<DspPresetDocumentV1, PresetValidationError> legacy_preset_to_v1(const LegacyVoicePreset& preset,
                                                                             std::string_view identity_key);

// The conversion of legacy_preset_to_v1 (with `document_id` as the identity key), then the given
// document id and minimum app version, the content hash, and validation once more: an id that
// breaks the document id rule fails here ("document_id contains path-unsafe characters").
std::expected<DspPresetDocumentV1, PresetValidationError> import_legacy_voice_preset(
    const LegacyVoicePreset& preset, std::string_view document_id, std::string_view minimum_app_version);

}  // namespace kivo::dsp
