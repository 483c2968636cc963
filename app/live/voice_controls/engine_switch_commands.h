#pragma once
// The live voice's engine switches, the settings as the window reads and saves them beside them,
// and what the window reads of the inference backend: `set_passthrough`, `set_dsp_enabled`,
// `set_rvc_enabled`, `get_settings`, `update_settings`, `get_rvc_enabled`, `get_gpu_info`,
// `get_backend_activation` and `get_daze_ai_processing_status`.
//
//   auto text = set_dsp_enabled(context, false);      // "DSP effects disabled"
//   std::string status = daze_ai_processing_status_json(live);
//
// The switches store the flags the audio thread reads on its next block, holding the voice
// switch slot while they do (a voice switch in flight is overtaken, not waited for), republish the
// stereo output and emit "control-state-changed". After `set_dsp_enabled` and `set_rvc_enabled`
// passthrough is on exactly when both the effects and the AI voice are off.
//
// Threads: the dispatch's thread. The status reads each lock alone and briefly; the inference
// client's slot lock is only tried, never waited for.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/live/voice_controls/control_context.h"
#include "app/voice_setup/app_state/voice_switching.h"

namespace kivo::app {

std::expected<std::string, std::string> set_dsp_enabled(const ControlContext& context, bool enabled);
std::expected<void, std::string> set_rvc_enabled(const ControlContext& context, bool enabled);

// The AI layer's switch as `set_rvc_enabled` turns it, which also forgets the saved combination the
// live voice was set from (the window's switch leaves any combination); a voice switch that has
// just published a combination with an AI voice keeps its name.
enum class CombinationOnSwitch { kClear, kKeep };
std::expected<void, std::string> switch_ai_layer(const ControlContext& context, bool enabled,
                                                 CombinationOnSwitch combination);

// {capabilities, compiledBackend, activeBackend, modelLoaded} in this order; `compiled_backend` is
// the selected runtime's label ("CPU" for the base runtime, "CUDA" for the optional package), and
// `capabilities` lists it unless it is the CPU.
std::string gpu_info_json(VoiceSwitching& switching, std::string_view compiled_backend);

// The recovery phase of the live inference client: null without a client or while its slot lock
// is held by someone else.
std::optional<std::string_view> inference_recovery_phase(LiveVoice& live);

// A virtual cable provider id as the status may show it: at most 32 of a-z, 0-9 and '_'.
std::optional<std::string> reportable_cable_provider(const std::optional<std::string>& id);

// The live object as get_settings writes it: 28 keys in order, dspEnabled and rvcEnabled as the
// engine runs them.
std::string live_settings_json(LiveVoice& live);

// The 35-member status object.
std::string daze_ai_processing_status_json(LiveVoice& live);

// Binds the nine commands above.
void register_engine_switch_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
