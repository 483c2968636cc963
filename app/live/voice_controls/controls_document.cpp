/*
 * Turns saved voice combinations and shortcut bindings into typed values and back, and keeps their
 * file consistent while several threads use it. Loading goes from capped bytes through a JSON
 * value and field tables to a ControlsDocument, then to validate(), which holds the range and
 * naming rules the readers leave alone. Saving repeats that load under one process-wide lock,
 * applies the caller's change, validates again and writes text through hand-written serialisers,
 * not the tables. The catalogue revision and instance id are process-wide too, but sit outside
 * that lock.
 */
#include "app/live/voice_controls/controls_document.h"

#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include "app/base/config/setting_values.h"
#include "app/base/config/settings_file.h"
#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/effect_config_record.h"

namespace kivo::base::json {

// Lets json::field read the optional "tuning" member of a combination. Neither field names a
// fallback value, and the numbers are taken as they come: validate_combination applies the ranges
// later.
template <>
struct RecordTraits<app::VoiceTuning> {
  static constexpr std::string_view kName = "VoiceTuning";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<app::VoiceTuning>& fields() {
    static const FieldTable<app::VoiceTuning> table{
        field("pitchShift", &app::VoiceTuning::pitch_shift),
        field("formantShiftHundredths", &app::VoiceTuning::formant_shift_hundredths),
    };
    return table;
  }
};

// Unlike the other records here, a preset ignores unknown keys. They are not kept anywhere, so the
// next save writes the preset without them. The fields given an empty fallback may be absent;
// "name" and "effects" have none.
template <>
struct RecordTraits<dsp::VoicePreset> {
  static constexpr std::string_view kName = "VoicePreset";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, true};
  static const FieldTable<dsp::VoicePreset>& fields() {
    static const FieldTable<dsp::VoicePreset> table{
        field("name", &dsp::VoicePreset::name),
        field("icon", &dsp::VoicePreset::icon, std::string()),
        field("description", &dsp::VoicePreset::description, std::string()),
        field("category", &dsp::VoicePreset::category, std::string()),
        field("tags", &dsp::VoicePreset::tags, std::vector<std::string>()),
        field("cpu_tier", &dsp::VoicePreset::cpu_tier, std::string()),
        field("effects", &dsp::VoicePreset::effects),
    };
    return table;
  }
};

// Reads the effect preset together with the stereo output values stored beside it. A key outside
// these four is refused, although the preset nested inside tolerates extras.
template <>
struct RecordTraits<app::SavedDsp> {
  static constexpr std::string_view kName = "SavedDsp";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<app::SavedDsp>& fields() {
    static const FieldTable<app::SavedDsp> table{
        field("preset", &app::SavedDsp::preset),
        field("stereoEnabled", &app::SavedDsp::stereo_enabled),
        field("stereoDelayMs", &app::SavedDsp::stereo_delay_ms),
        field("stereoWidth", &app::SavedDsp::stereo_width),
    };
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace {

namespace json = base::json;

constexpr json::RecordOptions kStrictDocumentRecord{json::UnknownFields::kRefuse, true};
// The index in this array is the value of AiVoice::Engine, because read_ai_voice casts it
// directly. Keep the order equal to the enum and to kEngineTypeNames, which is indexed with the
// same number.
constexpr std::array<std::string_view, 2> kEngineNames{"rvc", "hyperlite"};
constexpr std::array<std::string_view, 2> kEngineTypeNames{"Rvc", "Hyperlite"};
// Indexed by LayerMode in both directions: read_layer casts a found index to the enum and
// write_layer looks the word up again. Reordering one without the other would silently change the
// meaning of saved files.
constexpr std::array<std::string_view, 3> kLayerModes{"keep", "off", "select"};
constexpr std::array<std::string_view, 2> kLayerKeys{"mode", "target"};
// Has to list the same keys as the VoicePreset field table. A key missing here would have repeated
// keys inside its value tolerated instead of refused.
constexpr std::array<std::string_view, 7> kPresetKeys{"name", "tags", "icon", "description",
                                                      "category", "cpu_tier", "effects"};
// "params" is left out on purpose of the duplicate rule: anything below an effect member not named
// here may repeat keys, and the last one counts.
constexpr std::array<std::string_view, 3> kEffectRecordKeys{"effect_instance_id", "type", "enabled"};
constexpr std::size_t kMaxSnapshotEffects = 64;
// This and the name limit count bytes of the stored text, not characters, so a name of two-byte
// letters reaches its limit at 128 of them.
constexpr std::size_t kMaxShortcutBytes = 64;
constexpr std::size_t kMaxCombinationNameBytes = 256;

// The process-wide controls-document lock.
base::PoisonMutex<bool>& voice_controls_lock() {
  // The bool carries no information; the mutex is held purely for exclusion. Being a
  // function-local static, it is constructed on first use, whichever thread comes first.
  static base::PoisonMutex<bool> lock(false);
  return lock;
}

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& names) {
  for (const auto name : names) {
    if (name == key) return true;
  }
  return false;
}

// Repeated keys: the two maps keep the last entry, and so do the values an embedded preset keeps
// or skips without looking (an effect's parameters, the values of unknown keys); every other
// object of the file refuses them, the preset's and the effects' own objects included (the rule
// is per object, so a repeated unknown key there is refused with the known ones).
json::DuplicateAction controls_duplicate_action(std::span<const std::string> place) {
  // Here the place is the map itself, so a repeated combination or binding id is tolerated. Inside
  // one entry the place is longer and this test no longer matches.
  if (place.size() == 1 && (place[0] == "combinations" || place[0] == "bindings")) {
    return json::DuplicateAction::kLastWins;
  }
  // Position 4 is a member of the preset. The preset object itself has a place of four parts,
  // fails this size test and falls through to the refusal.
  if (place.size() >= 5 && place[0] == "combinations" && place[2] == "dspSnapshot" && place[3] == "preset") {
    if (!is_one_of(place[4], kPresetKeys)) return json::DuplicateAction::kLastWins;
    // For combinations/<id>/dspSnapshot/preset/effects/0/params the size is 7 and part 6 is
    // "params", so repeats are tolerated. The effect object, ending at index 0, has size 6 and
    // still refuses them.
    if (place[4] == "effects" && place.size() >= 7 && !is_one_of(place[6], kEffectRecordKeys)) {
      return json::DuplicateAction::kLastWins;
    }
  }
  return json::DuplicateAction::kRefuse;
}

// Reads in two steps: the "engine" tag picks the variant, then the remaining members are read as a
// strict record holding "id". With "hyperlite" the variant is 1, which gives the type name
// "Hyperlite" for messages and Engine::kHyperlite for the result. Whether the id is acceptable is
// decided in validate_combination.
std::expected<AiVoice, std::string> read_ai_voice(const json::Value& value) {
  struct VoiceId {
    std::string id;
  };
  static const json::FieldTable<VoiceId> id_fields{json::field("id", &VoiceId::id)};
  static constexpr json::TaggedUnion kAiVoice{"AiVoice", "engine", kEngineNames};
  auto content = json::read_tagged(value, kAiVoice);
  if (!content) return std::unexpected(std::move(content.error()));
  auto id = json::read_record_with<VoiceId>(
      content->members, json::variant_record_name("AiVoice", kEngineTypeNames[content->variant]), id_fields,
      kStrictDocumentRecord);
  if (!id) return std::unexpected(std::move(id.error()));
  return AiVoice{static_cast<AiVoice::Engine>(content->variant), std::move(id->id)};
}

std::expected<std::string, std::string> read_dsp_target(const json::Value& value) {
  return json::read_value<std::string>(value);
}

// A layer: "mode" and, for "select" only, "target" (null or absent for the other modes), in
// either order; or the array [mode, target].
template <class Target, class ReadTarget>
std::expected<Layer<Target>, std::string> read_layer(const json::Value& value, ReadTarget read_target) {
  // Both members are remembered first and judged after the loop, since "target" may come before
  // "mode" and its meaning depends on the mode. The pointers refer into `value` and own nothing.
  const json::Value* mode_value = nullptr;
  const json::Value* target_value = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "mode") {
        mode_value = &member;
      } else if (key == "target") {
        target_value = &member;
      } else {
        return std::unexpected(json::unknown_field(key, kLayerKeys));
      }
    }
    if (mode_value == nullptr) return std::unexpected(json::missing_field("mode"));
  } else if (value.is_array()) {
    // The array form needs both places even for "keep" and "off": ["off", null] is accepted,
    // ["off"] is not.
    if (value.size() != 2) return std::unexpected(json::invalid_length(value.size(), "tuple of 2 elements"));
    mode_value = &value[0];
    target_value = &value[1];
  } else {
    return std::unexpected(json::invalid_type(value, "struct Layer"));
  }
  if (!mode_value->is_string()) return std::unexpected(json::invalid_type(*mode_value, "variant identifier"));
  const auto& mode_name = mode_value->get_ref<const std::string&>();
  // The array size, 3, serves as "not found", as no real index can reach it.
  std::size_t mode_index = kLayerModes.size();
  for (std::size_t i = 0; i < kLayerModes.size(); ++i) {
    if (kLayerModes[i] == mode_name) mode_index = i;
  }
  if (mode_index == kLayerModes.size()) return std::unexpected(json::unknown_variant(mode_name, kLayerModes));
  Layer<Target> layer{static_cast<LayerMode>(mode_index), std::nullopt};
  if (layer.mode == LayerMode::kSelect) {
    if (target_value == nullptr) return std::unexpected(json::missing_field("target"));
    auto target = read_target(*target_value);
    if (!target) return std::unexpected(std::move(target.error()));
    layer.target = std::move(*target);
  } else if (target_value != nullptr && !target_value->is_null()) {
    return std::unexpected(json::invalid_type(*target_value, "unit"));
  }
  return layer;
}

// Builds a table entry for a member whose type is read by a function instead of a RecordTraits
// specialisation. The reader is moved into the closure, so it lives as long as the table. On
// failure the member keeps its previous value and the reader's message is passed on.
template <class R, class T>
json::Field<R> custom_field(std::string_view key, T R::*member,
                            std::function<std::expected<T, std::string>(const json::Value&)> read) {
  json::Field<R> result;
  result.key = key;
  result.read = [member, read = std::move(read)](const json::Value& value, R& record) -> std::expected<void, std::string> {
    auto read_value = read(value);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    record.*member = std::move(*read_value);
    return {};
  };
  // Tables made with this helper serve reading; the file's text comes from the serialize() methods
  // and the write_ functions.
  result.write = [](const R&, json::Value&) { return false; };
  return result;
}

// The lambdas bind the target reader, because read_layer takes two arguments and a field reader
// gets just the JSON value.
std::expected<VoiceCombination, std::string> read_voice_combination(const json::Value& value) {
  static const json::FieldTable<VoiceCombination> fields{
      custom_field<VoiceCombination, Layer<AiVoice>>("ai", &VoiceCombination::ai,
                                                     [](const json::Value& v) {
                                                       return read_layer<AiVoice>(v, read_ai_voice);
                                                     }),
      custom_field<VoiceCombination, Layer<std::string>>("dsp", &VoiceCombination::dsp,
                                                         [](const json::Value& v) {
                                                           return read_layer<std::string>(v, read_dsp_target);
                                                         }),
  };
  return json::read_record_with<VoiceCombination>(value, "VoiceCombination", fields, kStrictDocumentRecord);
}

// "tuning" and "dspSnapshot" go through the RecordTraits above, while "selection" has its own
// reader because its layers are not plain records.
std::expected<SavedCombination, std::string> read_saved_combination(const json::Value& value) {
  static const json::FieldTable<SavedCombination> fields{
      json::field("id", &SavedCombination::id),
      json::field("name", &SavedCombination::name),
      custom_field<SavedCombination, VoiceCombination>("selection", &SavedCombination::selection,
                                                       read_voice_combination),
      json::field("tuning", &SavedCombination::tuning),
      json::field("dspSnapshot", &SavedCombination::dsp_snapshot),
  };
  return json::read_record_with<SavedCombination>(value, "SavedCombination", fields, kStrictDocumentRecord);
}

std::expected<ShortcutBinding, std::string> read_shortcut_binding(const json::Value& value) {
  static const json::FieldTable<ShortcutBinding> fields{
      json::field("shortcut", &ShortcutBinding::shortcut),
      custom_field<ShortcutBinding, ControlAction>("action", &ShortcutBinding::action, ControlAction::deserialize),
  };
  return json::read_record_with<ShortcutBinding>(value, "ShortcutBinding", fields, kStrictDocumentRecord);
}

// One bad entry fails the whole map, so a damaged combination is never skipped quietly. The key is
// not compared with the id inside the entry here; validate_combination does that.
template <class Entry>
std::expected<std::map<std::string, Entry>, std::string> read_entry_map(
    const json::Value& value, std::expected<Entry, std::string> (*read_entry)(const json::Value&)) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, Entry> entries;
  for (const auto& [key, member] : value.items()) {
    auto entry = read_entry(member);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // emplace would keep the first of two equal keys, but repeats were already settled while the
    // text was parsed, so each key arrives once.
    entries.emplace(key, std::move(*entry));
  }
  return entries;
}

// "connectionEnabled" falls back to false, so a file without that key reads as switched off. The
// table is built on the first call and shared afterwards.
const json::FieldTable<ControlsDocument>& document_fields() {
  static const json::FieldTable<ControlsDocument> fields{
      json::field("version", &ControlsDocument::version),
      json::field("connectionEnabled", &ControlsDocument::connection_enabled, false),
      custom_field<ControlsDocument, std::map<std::string, SavedCombination>>(
          "combinations", &ControlsDocument::combinations,
          [](const json::Value& v) { return read_entry_map<SavedCombination>(v, read_saved_combination); }),
      custom_field<ControlsDocument, std::map<std::string, ShortcutBinding>>(
          "bindings", &ControlsDocument::bindings,
          [](const json::Value& v) { return read_entry_map<ShortcutBinding>(v, read_shortcut_binding); }),
  };
  return fields;
}

// ---- Validation ----------------------------------------------------------------------------

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as below 0x20, refusing ordinary non-ASCII text.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_valid_combination_name(std::string_view name) {
  // Trimming serves only to detect a blank name. The name is stored with its outer spaces, and
  // they count towards the byte limit.
  return !base::unicode::trim_white_space(name).empty() && name.size() <= kMaxCombinationNameBytes &&
         !has_control_character(name);
}

// Checks run in a fixed order and the first failure decides the text, so a combination with both a
// bad name and a bad tuning reports the name. Empty tuning and snapshot are valid and skip their
// checks.
std::expected<void, std::string> validate_combination(const std::string& key, const SavedCombination& combination) {
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // The id is stored twice, as map key and inside the entry. Code that adds or copies a
  // combination has to set both to the same UUID text.
  if (key != combination.id || !base::is_uuid_text(key)) return refuse(kControlCombinationInvalidText);
  if (!is_valid_combination_name(combination.name)) return refuse(kControlCombinationInvalidText);
  const auto& ai = combination.selection.ai;
  const auto& effects = combination.selection.dsp;
  // Keeping both layers would make a combination that changes nothing. One "keep" beside "off" or
  // "select" is fine.
  if (ai.mode == LayerMode::kKeep && effects.mode == LayerMode::kKeep) return refuse(kControlCombinationInvalidText);
  // The reader already demands a target for "select", but a change made in memory can leave it
  // empty, so it is tested before being dereferenced.
  if (ai.mode == LayerMode::kSelect && (!ai.target || !is_valid_saved_name(ai.target->id))) {
    return refuse(kControlCombinationInvalidText);
  }
  if (effects.mode == LayerMode::kSelect && (!effects.target || !is_valid_saved_name(*effects.target))) {
    return refuse(kControlCombinationInvalidText);
  }
  if (const auto& tuning = combination.tuning) {
    // Both limits are inclusive: a formant shift of 200 passes and 201 is refused.
    if (tuning->pitch_shift < -kWidestPitchSemitones || tuning->pitch_shift > kWidestPitchSemitones ||
        tuning->formant_shift_hundredths < -200 ||
        tuning->formant_shift_hundredths > 200) {
      return refuse(kControlTuningInvalidText);
    }
  }
  if (const auto& snapshot = combination.dsp_snapshot) {
    const float delay = snapshot->stereo_delay_ms;
    const float width = snapshot->stereo_width;
    // The finite tests matter for NaN, which compares false with both bounds and would otherwise
    // slip through. A snapshot is also refused unless the effects layer is "select", since it
    // belongs to a selected preset.
    if (snapshot->preset.effects.size() > kMaxSnapshotEffects || !std::isfinite(delay) || delay < 5.0f ||
        delay > 30.0f || !std::isfinite(width) || width < 0.0f || width > 1.0f ||
        effects.mode != LayerMode::kSelect) {
      return refuse(kControlDspInvalidText);
    }
  }
  return {};
}

// ---- Writing -------------------------------------------------------------------------------

template <class Target, class WriteTarget>
void write_layer(json::TextWriter& out, const Layer<Target>& layer, WriteTarget write_target) {
  out.begin_object();
  out.key("mode");
  out.string(kLayerModes[static_cast<std::size_t>(layer.mode)]);
  if (layer.mode == LayerMode::kSelect && layer.target) {
    out.key("target");
    write_target(*layer.target);
  }
  out.end_object();
}

void write_effect(json::TextWriter& out, const dsp::EffectConfig& effect) {
  out.begin_object();
  // The instance id is left out when empty instead of being written as null, unlike "tuning" and
  // "dspSnapshot" of a combination.
  if (effect.effect_instance_id) {
    out.key("effect_instance_id");
    out.string(*effect.effect_instance_id);
  }
  out.key("type");
  out.string(effect.type);
  out.key("enabled");
  out.boolean(effect.enabled);
  out.key("params");
  out.value(effect.params);
  out.end_object();
}

void write_preset(json::TextWriter& out, const dsp::VoicePreset& preset) {
  out.begin_object();
  out.key("name");
  out.string(preset.name);
  out.key("icon");
  out.string(preset.icon);
  out.key("description");
  out.string(preset.description);
  out.key("category");
  out.string(preset.category);
  out.key("tags");
  out.begin_array();
  for (const auto& tag : preset.tags) out.string(tag);
  out.end_array();
  out.key("cpu_tier");
  out.string(preset.cpu_tier);
  out.key("effects");
  out.begin_array();
  for (const auto& effect : preset.effects) write_effect(out, effect);
  out.end_array();
  out.end_object();
}

std::expected<void, std::string> write_voice_controls_file(const std::filesystem::path& path, std::string_view bytes,
                                                           const ControlsFileWriter& writer) {
  // An empty `writer` selects the atomic replacement of the real file; a caller may pass its own
  // to take the bytes elsewhere. Either way the detailed error is replaced by one fixed text.
  auto written = writer ? writer(path, bytes) : write_config_atomically(path, bytes, kVoiceControlsByteLimit);
  if (!written) return std::unexpected(std::string(kControlWriteFailedText));
  return {};
}

std::atomic<std::uint64_t>& catalog_revision_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

}  // namespace

// These words must stay equal to kEngineNames, or a saved voice could not be read back.
std::string_view ai_voice_engine_word(AiVoice::Engine engine) noexcept {
  return engine == AiVoice::Engine::kHyperlite ? "hyperlite" : "rvc";
}

// Writes a complete JSON value and no key, so inside the document the caller writes the id first.
// "tuning" and "dspSnapshot" appear as null when empty, which keeps the set of keys constant.
void SavedCombination::serialize(json::TextWriter& out) const {
  out.begin_object();
  out.key("id");
  out.string(id);
  out.key("name");
  out.string(name);
  out.key("selection");
  out.begin_object();
  out.key("ai");
  write_layer(out, selection.ai, [&out](const AiVoice& voice) {
    out.begin_object();
    out.key("engine");
    out.string(ai_voice_engine_word(voice.engine));
    out.key("id");
    out.string(voice.id);
    out.end_object();
  });
  out.key("dsp");
  write_layer(out, selection.dsp, [&out](const std::string& preset_id) { out.string(preset_id); });
  out.end_object();
  out.key("tuning");
  if (tuning) {
    out.begin_object();
    out.key("pitchShift");
    out.signed_integer(tuning->pitch_shift);
    out.key("formantShiftHundredths");
    out.signed_integer(tuning->formant_shift_hundredths);
    out.end_object();
  } else {
    out.null();
  }
  out.key("dspSnapshot");
  if (dsp_snapshot) {
    out.begin_object();
    out.key("preset");
    write_preset(out, dsp_snapshot->preset);
    out.key("stereoEnabled");
    out.boolean(dsp_snapshot->stereo_enabled);
    out.key("stereoDelayMs");
    out.f32(dsp_snapshot->stereo_delay_ms);
    out.key("stereoWidth");
    out.f32(dsp_snapshot->stereo_width);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

std::expected<ControlsDocument, std::string> ControlsDocument::parse(std::string_view text) {
  // Duplicates have to be settled at this stage, while the text is being parsed, because the
  // resulting object holds a key once. The record step after it sees no trace of a repeat.
  auto value = json::parse(text, json::ReadOptions(json::DuplicateKeys::kByPlace, controls_duplicate_action));
  if (!value) return std::unexpected(value.error().text());
  return json::read_record_with<ControlsDocument>(*value, "ControlsDocument", document_fields(),
                                                  kStrictDocumentRecord);
}

// A parsed document is not yet a valid one: parse() accepts any version number and any range that
// fits the types. The count limits come first, so an oversized map is refused before its entries
// are examined.
std::expected<void, std::string> ControlsDocument::validate() const {
  if (bindings.size() > kMaxShortcutBindings || combinations.size() > kMaxSavedCombinations || version != 1) {
    return std::unexpected(std::string(kControlSettingsInvalidText));
  }
  for (const auto& [key, combination] : combinations) {
    if (auto valid = validate_combination(key, combination); !valid) return valid;
  }
  for (const auto& [key, binding] : bindings) {
    // The binding id is the map key and is not repeated inside the entry, so there is nothing to
    // compare it with, unlike a combination.
    if (!base::is_uuid_text(key) || binding.shortcut.empty() || binding.shortcut.size() > kMaxShortcutBytes ||
        !binding.action.validate()) {
      return std::unexpected(std::string(kControlShortcutInvalidText));
    }
  }
  return {};
}

std::expected<std::string, std::string> ControlsDocument::serialize(json::Layout layout) const {
  json::TextWriter out(layout);
  out.begin_object();
  out.key("version");
  out.unsigned_integer(version);
  out.key("connectionEnabled");
  out.boolean(connection_enabled);
  out.key("combinations");
  out.begin_object();
  // std::map iterates in key order, so equal documents give equal text no matter in which order
  // entries were added.
  for (const auto& [key, combination] : combinations) {
    out.key(key);
    combination.serialize(out);
  }
  out.end_object();
  out.key("bindings");
  out.begin_object();
  for (const auto& [key, binding] : bindings) {
    out.key(key);
    out.begin_object();
    out.key("shortcut");
    out.string(binding.shortcut);
    out.key("action");
    binding.action.serialize(out);
    out.end_object();
  }
  out.end_object();
  out.end_object();
  return out.take();
}

StereoSettings stereo_widener_settings(const std::vector<dsp::EffectConfig>& effects) {
  for (const auto& effect : effects) {
    // Disabled wideners are passed over, so a later enabled one can still decide. After the first
    // enabled one the search ends.
    if (effect.type != "stereo_widener" || !effect.enabled) continue;
    // An enabled widener counts as on until its width says otherwise. With delay_ms 20 and width 0
    // the result is delay 20, width 0, off; with no parameters it is 15, 1.0, on.
    StereoSettings settings{15.0f, 1.0f, true};
    if (!effect.params.is_object()) return settings;
    if (const auto delay = effect.params.find("delay_ms"); delay != effect.params.end() && delay->is_number()) {
      settings.delay_ms = static_cast<float>(delay->get<double>());
    }
    if (const auto width = effect.params.find("width"); width != effect.params.end() && width->is_number()) {
      settings.width = static_cast<float>(width->get<double>());
      // Tested after the conversion to float, so the flag agrees with the width that is actually
      // returned, and a negative width also means off.
      settings.enabled = settings.width > 0.0f;
    }
    return settings;
  }
  return StereoSettings{15.0f, 1.0f, false};
}

std::expected<std::filesystem::path, std::string> voice_controls_path(const platform::Paths& paths) {
  auto folder = paths.roaming_data_dir();
  if (!folder) return std::unexpected(std::string(kControlStorageUnavailableText));
  return *folder / kVoiceControlsFileName;
}

// Takes no lock itself; with_voice_controls and save_voice_controls hold it around the call. It
// first clears temporaries left beside the file, and a failure of that clean-up does not stop the
// load.
std::expected<ControlsDocument, std::string> load_voice_controls(const std::filesystem::path& path) {
  (void)base::remove_stale_temporaries(path);
  auto bytes = base::read_file_capped(path, kVoiceControlsByteLimit);
  if (!bytes) {
    // Only a missing file may become the default document. Treating another read error the same
    // way would let the next save replace existing settings with an almost empty file.
    if (bytes.error().is_not_found()) return ControlsDocument{};
    return std::unexpected(std::string(kControlSettingsUnreadableText));
  }
  auto document = ControlsDocument::parse(*bytes);
  if (!document) return std::unexpected(std::string(kControlSettingsUnreadableText));
  if (auto valid = document->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return document;
}

std::expected<ControlsDocument, std::string> with_voice_controls(const platform::Paths& paths) {
  // Held until return, so a load does not overlap a save in this process. The result is a detached
  // copy: editing it changes nothing on disk.
  auto held = hold(voice_controls_lock());
  auto path = voice_controls_path(paths);
  if (!path) return std::unexpected(std::move(path.error()));
  return load_voice_controls(*path);
}

std::expected<void, std::string> save_voice_controls(const platform::Paths& paths,
                                                     const std::function<void(ControlsDocument&)>& change,
                                                     const ControlsFileWriter& writer) {
  // Covers the whole load, change and write. If it were released in between, two callers could
  // start from the same document and the later write would drop the earlier change.
  auto held = hold(voice_controls_lock());
  auto path = voice_controls_path(paths);
  if (!path) return std::unexpected(std::move(path.error()));
  auto document = load_voice_controls(*path);
  if (!document) return std::unexpected(std::move(document.error()));
  // Runs with the lock held, so `change` should be short and must not call the functions here that
  // take the same lock. It edits a local document, which is simply discarded if a later step
  // fails.
  change(*document);
  if (auto valid = document->validate(); !valid) return valid;
  auto text = document->serialize();
  if (!text) return std::unexpected(std::string(kControlSerializeFailedText));
  // The loader has the same cap, so a larger file could be written but never read again. Exactly
  // 1,048,576 bytes still passes. A custom writer is covered by this check as well.
  if (text->size() > kVoiceControlsByteLimit) return std::unexpected(std::string(kControlSettingsFullText));
  return write_voice_controls_file(*path, *text, writer);
}

std::expected<std::string, std::string> control_settings_text(const platform::Paths& paths) {
  // The lock is already released when this returns; the compact text is made from the private
  // copy.
  auto document = with_voice_controls(paths);
  if (!document) return std::unexpected(std::move(document.error()));
  return document->serialize(json::Layout::kCompact);
}

const std::string& control_instance_id() {
  static const std::string id = base::uuid_v4();
  return id;
}

// Acquire pairs with the release half of the increment below: a thread that sees a new revision
// also sees what the raising thread wrote before it.
std::uint64_t catalog_revision() noexcept { return catalog_revision_counter().load(std::memory_order_acquire); }

std::uint64_t raise_catalog_revision() noexcept {
  // fetch_add returns the value before the addition, hence the + 1: the first call finds 1 and
  // returns 2. Concurrent callers get different numbers.
  return catalog_revision_counter().fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace kivo::app
