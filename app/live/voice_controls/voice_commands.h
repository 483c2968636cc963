#pragma once
// The window's road from a chosen effect voice to the running engine: applying a preset by name or
// by document id to the main chain (slot A), and the A/B comparison of two presets in slots A and B.
//
//   auto applied = apply_voice_by_name(live, clock, paths, events, "  warm ROOM ");   // "Applied: Warm Room"
//   auto name = apply_dsp_preset_by_id(live, clock, paths, events, "dsp-…");         // the active name
//   auto loaded = set_ab_voice(live, paths, events, "b", "robot-disco");   // "Slot B: robot-disco"
//   auto active = toggle_ab(live, events);                                 // "Active: B"
//
// Chains are read and built before any lock is taken; the voice switch slot is held across the
// switch itself and each live lock (a chain's slot, the stereo settings, the names) is taken on
// its own inside it. Nothing here writes a preset file or the settings. After a successful apply
// the audio that a launch deferred is started (once).
//
// Threads: the window's event loop and command tasks; never the audio thread.
#include <expected>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/live/voice_controls/voice_apply.h"  // kControlTargetInvalidText, kControlVoiceMissingText
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kStudioBusyEffectsText =
    "Wait for the Studio conversion to finish before starting voice effects.";
inline constexpr std::string_view kControlVoiceSwitchBusyText =
    "[CONTROL_VOICE_BUSY] Finish Studio or leave the Lab preview before changing voices.";

// Makes the preset `name` (a name matched without case and surrounding blanks, a document id, or a
// former voice-file name) the running voice on slot A: "Applied: {name}".
std::expected<std::string, std::string> apply_voice_by_name(LiveVoice& live, const base::Clock& clock,
                                                           const platform::Paths& paths, const EventSink& events,
                                                           std::string_view name);

// Makes the library preset with exactly this document id the live voice on slot A, through a lease
// of the voice switch slot, records it as the active preset (id and name), starts deferred audio
// and emits "control-state-changed". Texts: the lease's refusal, the Studio/Lab busy text, the
// target and missing texts above, the compatibility and chain build texts.
std::expected<void, std::string> apply_dsp_preset_target(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                         const EventSink& events, std::string_view id);
// The same, then the active preset name.
std::expected<std::string, std::string> apply_dsp_preset_by_id(LiveVoice& live, const base::Clock& clock,
                                                              const platform::Paths& paths, const EventSink& events,
                                                              std::string_view id);

// Loads the preset `name` (id or former name) into slot "A" or "B" (any case): "Slot A: {name}".
std::expected<std::string, std::string> set_ab_voice(LiveVoice& live, const platform::Paths& paths,
                                                    const EventSink& events, std::string_view slot,
                                                    std::string_view name);
// Runs the other slot, reset: "Active: A" or "Active: B".
std::expected<std::string, std::string> toggle_ab(LiveVoice& live, const EventSink& events);
// {"active_slot": "A"|"B", "slot_a": …, "slot_b": …}
base::json::Value ab_status(LiveVoice& live);

// Binds apply_voice, apply_dsp_preset, set_ab_voice, toggle_ab and get_ab_status.
void register_voice_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
