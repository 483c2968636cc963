#pragma once
// The microphone preprocessing settings: index rate, neural noise suppression and its backend,
// silence threshold, high-pass filter, echo cancellation (retired: only off) and the three RVC
// gating settings. A setter writes the live settings, then the live parameters the audio thread
// takes at its next pass, then config.json (under config_file_lock); a failed save is replied but the live
// value stays in force until the next start.
//
//   if (auto saved = set_silence_threshold(live_parameters, pipeline, paths, 1.0f); !saved) reply(saved.error());
//
// Backend, mode and profile words are matched exactly (case-sensitive, untrimmed); an unknown word
// takes its table's default row. No setter emits an event. Any thread that does not hold
// config_file_lock.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/base/config/audio_config.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

using SaveResult = std::expected<void, std::string>;

// One load-change-save of config.json's audio section under config_file_lock; the save failure
// text when the file cannot be written.
SaveResult save_audio_settings(const platform::Paths& paths, const std::function<void(AudioConfig&)>& change);

inline constexpr std::string_view kEchoCancellationUnavailableText =
    "[ECHO_CANCELLATION_UNAVAILABLE] Echo cancellation is unavailable because the experimental implementation could "
    "damage audio quality.";

void set_index_rate(PipelineSettings& pipeline, float rate);
float get_index_rate(PipelineSettings& pipeline);
// Also the control appliers' neural-denoise switch.
SaveResult save_neural_denoise_setting(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled);
SaveResult set_noise_suppression_backend(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view backend);
SaveResult set_silence_threshold(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, float threshold);
SaveResult set_highpass_enabled(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled);
SaveResult set_echo_cancellation(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled);
SaveResult set_rvc_tail_cleanup_mode(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view mode);
SaveResult set_rvc_silence_gate_mode(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view mode);
// A real change of profile clears the processing statistics once (the AI statistics of `state`
// and the voiced load histograms of `live`).
SaveResult set_rvc_processing_profile(LiveVoice& live, const platform::Paths& paths,
                                      std::string_view profile);
// The eight members of the live settings, in the reply's order.
std::string preprocessing_settings_json(PipelineSettings& pipeline);

// Binds the twelve commands.
void register_preprocessing_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
