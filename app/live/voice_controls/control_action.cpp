/*
 * Turns control actions from JSON into a typed variant and back, and tells which values are
 * acceptable and which scope an action needs. The variant's index is the shared key: the action
 * names, the type names, the reader table and the case numbers of required_scope all follow the
 * same order. Reading looks the tag up in the names, then lets the reader at that index fill the
 * record from its field table; writing goes through the same tables. Reading does not apply the
 * limits on names and numbers, so a caller has to run validate on the result before acting on it.
 */
#include "app/live/voice_controls/control_action.h"

#include <array>
#include <utility>

#include "app/base/config/setting_values.h"
#include "kivo-base/json_record.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace json = base::json;
using Action = ControlAction;

// Position is meaning here: entry 21, "stop_sound", must be the variant's alternative 21. A new
// alternative needs its name at the same position in this array and the next; an entry left out at
// the end still compiles, as an empty name.
constexpr std::array<std::string_view, Action::kVariantCount> kActionNames{
    "play_sound",          "play_situation",        "stop_situation",      "stop_sounds",
    "select_voice",        "set_bypass",            "toggle_bypass",       "set_monitor",
    "toggle_monitor",      "set_voice_volume",      "adjust_voice_volume", "ai_off",
    "effects_off",         "set_pitch_shift",       "adjust_pitch_shift",  "set_formant_shift",
    "adjust_formant_shift", "set_monitor_volume",   "adjust_monitor_volume", "set_noise_suppression",
    "toggle_noise_suppression", "stop_sound",       "set_macro",           "adjust_macro",
};

// The variants' type names, for the reader's "struct variant ControlAction::<Type>" messages.
constexpr std::array<std::string_view, Action::kVariantCount> kActionTypeNames{
    "PlaySound",          "PlaySituation",        "StopSituation",      "StopSounds",
    "SelectVoice",        "SetBypass",            "ToggleBypass",       "SetMonitor",
    "ToggleMonitor",      "SetVoiceVolume",       "AdjustVoiceVolume",  "AiOff",
    "EffectsOff",         "SetPitchShift",        "AdjustPitchShift",   "SetFormantShift",
    "AdjustFormantShift", "SetMonitorVolume",     "AdjustMonitorVolume", "SetNoiseSuppression",
    "ToggleNoiseSuppression", "StopSound",        "SetMacro",           "AdjustMacro",
};

// The index of a word is cast straight to VoiceTarget::Kind, so the order must match that
// enumeration, and the type names must follow it too.
constexpr std::array<std::string_view, 4> kTargetKinds{"dsp", "rvc", "hyperlite", "combination"};
constexpr std::array<std::string_view, 4> kTargetTypeNames{"Dsp", "Rvc", "Hyperlite", "Combination"};

// Used for actions and voice targets alike: a member that the field table does not list makes the
// read fail, so a "stop_sounds" action carrying an "id" is refused.
constexpr json::RecordOptions kStrictRecord{json::UnknownFields::kRefuse, true};

struct TargetId {
  std::string id;
};

const json::FieldTable<TargetId>& target_id_fields() {
  static const json::FieldTable<TargetId> table{json::field("id", &TargetId::id)};
  return table;
}

// Declared without a general body on purpose of the lookup: each alternative needs its own
// specialization, and one without it fails the build instead of reading as a record with no
// fields.
template <class T>
const json::FieldTable<T>& action_fields();

#define KIVO_NO_FIELDS(Type)                                         \
  template <>                                                        \
  const json::FieldTable<Action::Type>& action_fields<Action::Type>() { \
    static const json::FieldTable<Action::Type> table{};             \
    return table;                                                    \
  }
KIVO_NO_FIELDS(StopSounds)
KIVO_NO_FIELDS(ToggleBypass)
KIVO_NO_FIELDS(ToggleMonitor)
KIVO_NO_FIELDS(EffectsOff)
KIVO_NO_FIELDS(ToggleNoiseSuppression)
#undef KIVO_NO_FIELDS

#define KIVO_ONE_FIELD(Type, key, member)                            \
  template <>                                                        \
  const json::FieldTable<Action::Type>& action_fields<Action::Type>() { \
    static const json::FieldTable<Action::Type> table{json::field(key, &Action::Type::member)}; \
    return table;                                                    \
  }
KIVO_ONE_FIELD(PlaySound, "id", id)
KIVO_ONE_FIELD(PlaySituation, "id", id)
KIVO_ONE_FIELD(StopSituation, "id", id)
KIVO_ONE_FIELD(SetBypass, "enabled", enabled)
KIVO_ONE_FIELD(SetMonitor, "enabled", enabled)
KIVO_ONE_FIELD(SetVoiceVolume, "percent", percent)
KIVO_ONE_FIELD(AdjustVoiceVolume, "delta", delta)
KIVO_ONE_FIELD(SetPitchShift, "semitones", semitones)
KIVO_ONE_FIELD(AdjustPitchShift, "delta", delta)
KIVO_ONE_FIELD(SetFormantShift, "hundredths", hundredths)
KIVO_ONE_FIELD(AdjustFormantShift, "delta_hundredths", delta_hundredths)
KIVO_ONE_FIELD(SetMonitorVolume, "percent", percent)
KIVO_ONE_FIELD(AdjustMonitorVolume, "delta", delta)
KIVO_ONE_FIELD(SetNoiseSuppression, "enabled", enabled)
KIVO_ONE_FIELD(StopSound, "id", id)
#undef KIVO_ONE_FIELD

template <>
const json::FieldTable<Action::AiOff>& action_fields<Action::AiOff>() {
  static const json::FieldTable<Action::AiOff> table{json::field("free_memory", &Action::AiOff::free_memory, false)};
  return table;
}

template <>
const json::FieldTable<Action::SetMacro>& action_fields<Action::SetMacro>() {
  static const json::FieldTable<Action::SetMacro> table{json::field("macro", &Action::SetMacro::macro),
                                                        json::field("percent", &Action::SetMacro::percent)};
  return table;
}

template <>
const json::FieldTable<Action::AdjustMacro>& action_fields<Action::AdjustMacro>() {
  static const json::FieldTable<Action::AdjustMacro> table{json::field("macro", &Action::AdjustMacro::macro),
                                                           json::field("delta", &Action::AdjustMacro::delta)};
  return table;
}

template <>
const json::FieldTable<Action::SelectVoice>& action_fields<Action::SelectVoice>() {
  // The target is a tagged object of its own, so this field has hand-written read and write
  // functions in place of a plain member binding. An error from read_voice_target is passed on as
  // it is.
  static const json::FieldTable<Action::SelectVoice> table{json::Field<Action::SelectVoice>{
      "target",
      "",
      [](const json::Value& value, Action::SelectVoice& record) -> std::expected<void, std::string> {
        auto target = read_voice_target(value);
        if (!target) return std::unexpected(std::move(target.error()));
        record.target = std::move(*target);
        return {};
      },
      {},
      [](const Action::SelectVoice& record, json::Value& out) {
        out["target"] = voice_target_json(record.target);
        return true;
      },
  }};
  return table;
}

// The index picks both the record type and the alternative that is built, so the result's index
// always equals the tag's position in kActionNames.
template <std::size_t I>
std::expected<Action, std::string> read_action_variant(const json::Value& members) {
  using T = std::variant_alternative_t<I, Action::Variant>;
  auto record = json::read_record_with<T>(members, json::variant_record_name("ControlAction", kActionTypeNames[I]),
                                          action_fields<T>(), kStrictRecord);
  if (!record) return std::unexpected(std::move(record.error()));
  return Action{Action::Variant(std::in_place_index<I>, std::move(*record))};
}

using VariantReader = std::expected<Action, std::string> (*)(const json::Value&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> make_variant_readers(std::index_sequence<I...>) {
  return {&read_action_variant<I>...};
}

constexpr auto kVariantReaders = make_variant_readers(std::make_index_sequence<Action::kVariantCount>());

// Both ends are included. The value is widened to 64 bits before the comparison, so a narrower
// field is not cut down to fit the limits.
bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view control_scope_name(ControlScope scope) noexcept {
  switch (scope) {
    case ControlScope::kCatalogRead:
      return "catalog_read";
    case ControlScope::kStateRead:
      return "state_read";
    case ControlScope::kSoundboardControl:
      return "soundboard_control";
    case ControlScope::kVoiceControl:
      return "voice_control";
    case ControlScope::kMonitorControl:
      return "monitor_control";
  }
  // Reached only by a value that matches none of the cases above.
  return "voice_control";
}

// The limit of 256 counts bytes, not characters: "é" takes two bytes in UTF-8, so 128 of them just
// fit. White space is refused at either end but a space inside is fine, so "Big Bell" passes and
// "Bell " does not.
bool is_valid_saved_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (base::unicode::trim_white_space(text).size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall below 0x20, which
    // would refuse every non-ASCII name.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\') return false;
    // U+0080 ... U+009F are C2 80 ... C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Takes 1 to 64 ASCII characters from a fixed set. Unlike a saved name it may contain a slash, so
// "fx/echo:mix" passes, but "my macro" fails on its space.
bool is_valid_macro_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    const bool mark = c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!letter && !digit && !mark) return false;
  }
  return true;
}

// Reads in two steps: the "kind" word selects the variant, then the remaining members are read as
// a strict record holding the id. The id's text is not checked here; ControlAction::validate does
// that for an action.
std::expected<VoiceTarget, std::string> read_voice_target(const json::Value& value) {
  static constexpr json::TaggedUnion kTarget{"VoiceTarget", "kind", kTargetKinds};
  auto content = json::read_tagged(value, kTarget);
  if (!content) return std::unexpected(std::move(content.error()));
  auto id = json::read_record_with<TargetId>(
      content->members, json::variant_record_name("VoiceTarget", kTargetTypeNames[content->variant]),
      target_id_fields(), kStrictRecord);
  if (!id) return std::unexpected(std::move(id.error()));
  return VoiceTarget{static_cast<VoiceTarget::Kind>(content->variant), std::move(id->id)};
}

void write_voice_target(json::TextWriter& out, const VoiceTarget& target) {
  out.begin_object();
  out.key("kind");
  // The word has to be one of kTargetKinds for read_voice_target to accept the object again.
  out.string(voice_target_kind_word(target.kind));
  out.key("id");
  out.string(target.id);
  out.end_object();
}

// Compares exactly, case included, so "Stop_Sound" is not found and gives the unknown-variant
// error built from the list of names.
std::expected<std::size_t, std::string> ControlAction::variant_from_name(std::string_view name) {
  for (std::size_t index = 0; index < kActionNames.size(); ++index) {
    if (kActionNames[index] == name) return index;
  }
  return std::unexpected(json::unknown_variant(name, kActionNames));
}

std::string_view ControlAction::name() const noexcept { return kActionNames[value.index()]; }

std::expected<ControlAction, std::string> ControlAction::deserialize(const json::Value& value) {
  static constexpr json::TaggedUnion kAction{"ControlAction", "action", kActionNames};
  auto content = json::read_tagged(value, kAction);
  if (!content) return std::unexpected(std::move(content.error()));
  // For {"action":"set_macro","macro":"m1","percent":40} the tag is at position 22, so reader 22
  // builds a SetMacro with "m1" and 40. A percent of 101 is left for validate to refuse.
  return kVariantReaders[content->variant](content->members);
}

std::expected<ControlAction, std::string> ControlAction::from_text(std::string_view text) {
  // A repeated key fails the parse, so a text with two "action" members is never settled by
  // picking one of them.
  auto parsed = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!parsed) return std::unexpected(parsed.error().text());
  return deserialize(*parsed);
}

// Overload resolution prefers a lambda for the exact type over the generic one at the end, which
// accepts whatever has no rule of its own. A new alternative with a name or number therefore
// passes unchecked until it gets a lambda here. For the adjusting actions only the size of the
// step is limited, not the value it leads to: a volume step of -400 is accepted whatever the
// current volume is.
bool ControlAction::validate() const {
  return std::visit(
      Overloaded{
          [](const PlaySound& a) { return is_valid_saved_name(a.id); },
          [](const PlaySituation& a) { return is_valid_saved_name(a.id); },
          [](const StopSituation& a) { return is_valid_saved_name(a.id); },
          [](const StopSound& a) { return is_valid_saved_name(a.id); },
          [](const SelectVoice& a) { return is_valid_saved_name(a.target.id); },
          [](const SetVoiceVolume& a) { return a.percent <= 400; },
          [](const SetMonitorVolume& a) { return a.percent <= 200; },
          [](const AdjustVoiceVolume& a) { return in_range(a.delta, -400, 400); },
          [](const AdjustMonitorVolume& a) { return in_range(a.delta, -200, 200); },
          [](const SetPitchShift& a) { return in_range(a.semitones, -kWidestPitchSemitones, kWidestPitchSemitones); },
          [](const AdjustPitchShift& a) { return in_range(a.delta, -kWidestPitchSemitones, kWidestPitchSemitones); },
          [](const SetFormantShift& a) { return in_range(a.hundredths, -200, 200); },
          [](const AdjustFormantShift& a) { return in_range(a.delta_hundredths, -200, 200); },
          [](const SetMacro& a) { return is_valid_macro_id(a.macro) && a.percent <= 100; },
          [](const AdjustMacro& a) { return is_valid_macro_id(a.macro) && in_range(a.delta, -100, 100); },
          [](const auto&) { return true; },
      },
      value);
}

// The numbers are variant indices, so inserting an alternative anywhere but at the end shifts them
// and would hand actions the wrong scope. Whatever is not listed needs voice control, among them
// bypass (5), noise suppression (19 and 20) and the macros (22 and 23). No action asks for either
// of the read scopes.
ControlScope ControlAction::required_scope() const noexcept {
  switch (value.index()) {
    case 0:   // play_sound
    case 1:   // play_situation
    case 2:   // stop_situation
    case 3:   // stop_sounds
    case 21:  // stop_sound
      return ControlScope::kSoundboardControl;
    case 7:   // set_monitor
    case 8:   // toggle_monitor
    case 17:  // set_monitor_volume
    case 18:  // adjust_monitor_volume
      return ControlScope::kMonitorControl;
    default:
      return ControlScope::kVoiceControl;
  }
}

void ControlAction::serialize(json::TextWriter& out) const {
  out.begin_object();
  out.key("action");
  out.string(name());
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The target is written directly to the output, kind first and then id, without building a
        // json::Value in between.
        if constexpr (std::is_same_v<T, SelectVoice>) {
          out.key("target");
          write_voice_target(out, variant.target);
        } else {
          for (const auto& field : action_fields<T>()) {
            // A field writes itself into an object under its own key, so each gets a fresh
            // temporary object from which the bare value is taken. Members come out in table
            // order, after "action".
            json::Value member = json::Value::object();
            field.write(variant, member);
            out.key(field.key);
            out.value(member[std::string(field.key)]);
          }
        }
      },
      value);
  out.end_object();
}

// An action without fields gives just its tag, as in {"action":"stop_sounds"}, and a SetMacro with
// "m1" and 40 gives {"action":"set_macro","macro":"m1","percent":40}. No validation happens on the
// way out.
std::string ControlAction::to_compact_text() const {
  json::TextWriter out(json::Layout::kCompact);
  serialize(out);
  return out.take();
}

}  // namespace kivo::app
