#pragma once
// The bypass (passthrough) switch of the live voice: the microphone passed on without AI
// conversion or effects. The window's `set_passthrough` and the control actions `set_bypass` and
// `toggle_bypass` all come here.
//
//   auto applied = apply_passthrough_mode(context, PassthroughMode::kOff);
//   // "RVC conversion enabled", or the slot's refusal or the Studio text
//
// The change holds the voice switch slot (overtaking a voice switch in flight, which then ends as
// cancelled), clears the saved voice combination in force, stores the flag the audio thread reads
// on its next block and republishes the stereo output; "control-state-changed" follows.
//
// Threads: command threads and control threads; never the audio thread. The slot is taken first;
// the chain locks, the combination and the stereo settings are taken one at a time after it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/live/voice_controls/control_context.h"
#include "app/voice_setup/app_state/voice_switch.h"

namespace kivo::app {

enum class PassthroughMode : std::uint8_t { kOff = 0, kOn = 1, kToggle = 2 };

inline constexpr std::string_view kStudioConversionBusyText =
    "Wait for the Studio conversion to finish before starting voice effects.";

// Queues a reset of each live chain for the voice it ran on (`ChainSlot::queue_resume`), taken
// before its next block, so that no stale tail plays when the effects come back; each is led in
// from its input through its own latency, so that the effects come back without a hole.
void reset_daze_effect_graphs(LiveVoice& live);

// "Passthrough mode enabled" or "RVC conversion enabled"; else the slot's refusal text or the
// Studio text (switching off only).
std::expected<std::string, std::string> apply_passthrough_mode(const ControlContext& context, PassthroughMode mode,
                                                               const SwitchValidity& validity = {});

}  // namespace kivo::app
