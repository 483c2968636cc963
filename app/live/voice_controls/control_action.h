#pragma once
// Control actions: one command to the live voice or the soundboard, as shortcuts, the window's
// control commands and paired clients send it.
//
//   auto action = ControlAction::from_text(R"({"action": "set_voice_volume", "percent": 80})");
//   if (!action) return refuse(action.error());             // the JSON reader's message
//   if (!action->validate()) return refuse(kControlActionInvalidText);
//   std::string json = action->to_compact_text();           // {"action":"set_voice_volume","percent":80}
//
// JSON form: one object; "action" names the variant and may stand anywhere among the variant's
// fields; or an array whose first element is the name and whose further elements are the fields
// in declared order. Reading checks only JSON kinds and the 16-bit widths (no fraction, no
// exponent); the ranges are `validate`'s. A missing `free_memory` of `ai_off` reads as false.
// Writing puts "action" first, then the fields in declared order; `ai_off` always writes
// `free_memory`; a `select_voice` target is written "kind" first, "id" second.
//
// Plain values; reading, writing and validation are pure. Any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

// What a paired client may do; stored and sent by name, codes in declaration order.
enum class ControlScope : std::uint8_t {
  kCatalogRead = 0,
  kStateRead = 1,
  kSoundboardControl = 2,
  kVoiceControl = 3,
  kMonitorControl = 4,
};

// "catalog_read", "state_read", "soundboard_control", "voice_control", "monitor_control".
std::string_view control_scope_name(ControlScope scope) noexcept;

inline constexpr std::string_view kControlActionInvalidText = "[CONTROL_ACTION_INVALID] Check this control action.";

// 1 to 256 bytes, unchanged by trimming Unicode white space, no control character (U+0000 to
// U+001F, U+007F to U+009F), no "/" and no "\". Inner white space is allowed.
bool is_valid_saved_name(std::string_view text);
// 1 to 64 bytes, each an ASCII letter or digit or one of "-", ".", "/", ":" and "_".
bool is_valid_macro_id(std::string_view text);

// A voice target as `select_voice` and the catalogue carry it: tagged by "kind" (any position),
// with exactly the one further key "id" (a string); or the array [kind, id].
std::expected<VoiceTarget, std::string> read_voice_target(const base::json::Value& value);
// "kind" first, "id" second.
void write_voice_target(base::json::TextWriter& out, const VoiceTarget& target);

struct ControlAction {
  struct PlaySound {
    std::string id;
    friend bool operator==(const PlaySound&, const PlaySound&) = default;
  };
  struct PlaySituation {
    std::string id;
    friend bool operator==(const PlaySituation&, const PlaySituation&) = default;
  };
  struct StopSituation {
    std::string id;
    friend bool operator==(const StopSituation&, const StopSituation&) = default;
  };
  struct StopSounds {
    friend bool operator==(const StopSounds&, const StopSounds&) = default;
  };
  struct SelectVoice {
    VoiceTarget target;
    friend bool operator==(const SelectVoice&, const SelectVoice&) = default;
  };
  struct SetBypass {
    bool enabled = false;
    friend bool operator==(const SetBypass&, const SetBypass&) = default;
  };
  struct ToggleBypass {
    friend bool operator==(const ToggleBypass&, const ToggleBypass&) = default;
  };
  struct SetMonitor {
    bool enabled = false;
    friend bool operator==(const SetMonitor&, const SetMonitor&) = default;
  };
  struct ToggleMonitor {
    friend bool operator==(const ToggleMonitor&, const ToggleMonitor&) = default;
  };
  struct SetVoiceVolume {
    std::uint16_t percent = 0;
    friend bool operator==(const SetVoiceVolume&, const SetVoiceVolume&) = default;
  };
  struct AdjustVoiceVolume {
    std::int16_t delta = 0;
    friend bool operator==(const AdjustVoiceVolume&, const AdjustVoiceVolume&) = default;
  };
  struct AiOff {
    bool free_memory = false;
    friend bool operator==(const AiOff&, const AiOff&) = default;
  };
  struct EffectsOff {
    friend bool operator==(const EffectsOff&, const EffectsOff&) = default;
  };
  struct SetPitchShift {
    std::int16_t semitones = 0;
    friend bool operator==(const SetPitchShift&, const SetPitchShift&) = default;
  };
  struct AdjustPitchShift {
    std::int16_t delta = 0;
    friend bool operator==(const AdjustPitchShift&, const AdjustPitchShift&) = default;
  };
  struct SetFormantShift {
    std::int16_t hundredths = 0;
    friend bool operator==(const SetFormantShift&, const SetFormantShift&) = default;
  };
  struct AdjustFormantShift {
    std::int16_t delta_hundredths = 0;
    friend bool operator==(const AdjustFormantShift&, const AdjustFormantShift&) = default;
  };
  struct SetMonitorVolume {
    std::uint16_t percent = 0;
    friend bool operator==(const SetMonitorVolume&, const SetMonitorVolume&) = default;
  };
  struct AdjustMonitorVolume {
    std::int16_t delta = 0;
    friend bool operator==(const AdjustMonitorVolume&, const AdjustMonitorVolume&) = default;
  };
  struct SetNoiseSuppression {
    bool enabled = false;
    friend bool operator==(const SetNoiseSuppression&, const SetNoiseSuppression&) = default;
  };
  struct ToggleNoiseSuppression {
    friend bool operator==(const ToggleNoiseSuppression&, const ToggleNoiseSuppression&) = default;
  };
  struct StopSound {
    std::string id;
    friend bool operator==(const StopSound&, const StopSound&) = default;
  };
  struct SetMacro {
    std::string macro;
    std::uint16_t percent = 0;
    friend bool operator==(const SetMacro&, const SetMacro&) = default;
  };
  struct AdjustMacro {
    std::string macro;
    std::int16_t delta = 0;
    friend bool operator==(const AdjustMacro&, const AdjustMacro&) = default;
  };

  // The variants in the order of their names (the index is the variant's code).
  using Variant = std::variant<PlaySound, PlaySituation, StopSituation, StopSounds, SelectVoice, SetBypass,
                               ToggleBypass, SetMonitor, ToggleMonitor, SetVoiceVolume, AdjustVoiceVolume, AiOff,
                               EffectsOff, SetPitchShift, AdjustPitchShift, SetFormantShift, AdjustFormantShift,
                               SetMonitorVolume, AdjustMonitorVolume, SetNoiseSuppression, ToggleNoiseSuppression,
                               StopSound, SetMacro, AdjustMacro>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  // The index of the variant named exactly `name` (case-sensitive, nothing trimmed); else the
  // reader's "unknown variant `x`, expected one of `play_sound`, ..." listing the 24 names in order.
  static std::expected<std::size_t, std::string> variant_from_name(std::string_view name);
  // The action's name, "play_sound" ... "adjust_macro".
  std::string_view name() const noexcept;

  // From an already parsed value (an object or the array form). A parsed value cannot hold a
  // repeated key; text is read with from_text, which refuses one ("duplicate field `action`").
  static std::expected<ControlAction, std::string> deserialize(const base::json::Value& value);
  // From JSON text: one value, repeated keys refused anywhere inside it.
  static std::expected<ControlAction, std::string> from_text(std::string_view text);

  // The ranges and identifier rules of each variant; no side effects.
  bool validate() const;
  // The client scope a paired client needs for this action.
  ControlScope required_scope() const noexcept;

  void serialize(base::json::TextWriter& out) const;
  std::string to_compact_text() const;

  friend bool operator==(const ControlAction&, const ControlAction&) = default;
};

}  // namespace kivo::app
