#pragma once
// The key parameters of the running voice: the sliders a preset's metadata
// controls (and the running graph's macros) give, bound to the running chain by
// its activation id, and the moves the window sends back for them.
//
//   auto params = get_dsp_preset_key_params(live, paths, "warm-room");   //
//   PresetKeyParam list auto moved = update_effect_param(lab, live, {"gain",
//   "gain_db", -6.0, "g-1", "42"});   // "Updated gain.gain_db"
//
// A move prefers the live-edit ring, which the audio thread drains before its
// next block: nothing is allocated and no lock of the running voice is taken. A
// move the ring cannot carry (the channel closed, no activation id, a value
// outside the parameter's live range, long ids, a full ring) is checked against
// the live slot's outline, refused when the caller's activation id is not the
// chain's, and reaches the running effect as a typed record of the slot's queue
// when the parameter is a number `set_param` takes as the effect's reader does;
// only a parameter the effect's reader alone takes is applied under the live
// slot's lock, after the pending edits.
//
// Threads: command threads. Never the audio thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kSelectedVoiceChangedText = "The selected voice changed. Refresh its controls.";

struct EffectParamUpdate {
  std::string effect_type;  // "macro" for a macro of the running graph
  std::string param_name;   // the macro id for a macro
  double value = 0.0;
  std::optional<std::string> effect_instance_id;
  std::optional<std::string> activation_id;  // decimal text
};

// The activation id an edit of the ring carries: an optional "+" and the digits
// 0-9 only, fitting in 64 bits; none otherwise.
std::optional<std::uint64_t> read_activation_id(std::string_view text) noexcept;

// "Updated {type}.{param}" or "Updated macro {id}", or one message.
std::expected<std::string, std::string> update_effect_param(LabWorkspace& lab, LiveVoice& live,
                                                            const EffectParamUpdate& update);

// The PresetKeyParam list of `record` against the running chain, as JSON text.
std::string collect_preset_key_params(LiveVoice& live, const DspPresetEntry& record);

// The list for the preset `id`, which must be the running effect preset.
std::expected<std::string, std::string> get_dsp_preset_key_params(LiveVoice& live, const platform::Paths& paths,
                                                                  const std::string& id);
// The list for any preset found by id, name or former voice name.
std::expected<std::string, std::string> get_preset_key_params(LiveVoice& live, const platform::Paths& paths,
                                                              const std::string& preset_name);

}  // namespace kivo::app
