#pragma once
// Switching the live voice's layers off, and the gates every live change of the layers and the
// tuning passes.
//
//   auto gate = begin_tuning_change(*switching.voice_switch_slot, client);   // held until the change ends
//   if (!gate) return fail(voice_switch_refusal_text(gate.error()));
//   auto off = control_voice_layer_off(context, true, false, free_memory, client);   // ai_off
//
// A layer change overtakes a voice switch in flight (its commit then finds it was cancelled); a
// tuning change is refused while a switch holds the lease. Both raise the slot's generation and
// keep its mutex held for the caller; the client flag of a paired client's run is tested first,
// so a superseded run is told it was cancelled.
//
// Threads: control threads and command tasks; never the audio thread. The voice switch mutex is
// never taken while another lock of the live voice is held.

#include <expected>
#include <string>
#include <string_view>

#include "app/live/voice_controls/control_context.h"
#include "app/voice_setup/app_state/voice_switch.h"

namespace kivo::app {

inline constexpr std::string_view kControlVoiceBusyText =
    "[CONTROL_VOICE_BUSY] Wait for the Studio conversion to finish before freeing voice memory.";
inline constexpr std::string_view kVoiceMemoryBusyText =
    "[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading.";

using VoiceSwitchGate = std::expected<VoiceSwitchSlot::Guard, VoiceSwitchRefusal>;

// Refused when the slot is unusable, when `client` is given and cleared, while a lease holds the
// slot, or when the generation is exhausted.
VoiceSwitchGate begin_tuning_change(VoiceSwitchSlot& slot, const SwitchValidity& client = {});
// The same without the lease test: never refused as busy.
VoiceSwitchGate begin_layer_change(VoiceSwitchSlot& slot, const SwitchValidity& client = {});

// Carries out "ai_off" (`ai_off`, with the action's `free_memory`) and "effects_off"
// (`effects_off`). Freeing memory also clears voices.json's active voice, forgets the AI voice and
// unloads its session. Emits "control-state-changed"; "effects_off" then records the cleared
// effect selection in config.json. Failures: the Studio and loading refusals above, the voice
// library write's text, the gate's refusal text.
std::expected<void, std::string> control_voice_layer_off(const ControlContext& context, bool ai_off, bool effects_off,
                                                         bool free_memory, const SwitchValidity& client = {});

// Takes the live voice session out of its slot and releases it after the slot's mutex is released.
void unload_active_voice_session(LiveVoice& live);

// Publishes the stereo output settings the layers ask for: off (15 ms, width 1) while the effect
// layer is off or passthrough is on, else the lab's while a lab preview runs, else the active
// preset's.
void refresh_stereo_output(LiveVoice& live);

}  // namespace kivo::app
