#pragma once
// The front end's commands on the live voice settings and the settings file: the settings file's
// load_app_config, persist_setting and persist_settings. get_settings and update_settings are bound
// beside the engine switches, so that their dspEnabled and rvcEnabled are the switches' (read as
// the engine runs them, and changed through them); update_settings stores the rest here. set_rvc_response_config, which reads and
// records the automatic block step-up's live_parameters, is the live voice's
// (app/live/voice_session/response_config_commands.h).
//
// Immediate commands: they run on the window's event-loop thread inside the dispatch. The
// pipeline settings' lock and config_file_lock are never held together. What reaches the audio
// thread at once goes through the live parameters: the three response sample counts travel in
// one 64-bit store, so the audio thread never sees a mixed set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/config/marlquist_settings.h"
#include "kivo-base/error.h"

namespace kivo::app {

class LiveParameterSlot;
struct PipelineSettings;

// The checks of update_live_settings alone, so that a caller can refuse before changing anything.
base::Result<void> check_live_settings(const std::filesystem::path& config_file, const MarlquistSettings& settings);

// Checks the sample counts and the pitch against the pitch range saved in `config_file`
// (12, 25 or 50; else 12), then replaces the pipeline settings and publishes the response value and the
// three processing choices. Writes no file. Failures leave everything as it was.
base::Result<void> update_live_settings(LiveParameterSlot& live_parameters, PipelineSettings& pipeline,
                                        const std::filesystem::path& config_file, MarlquistSettings settings);

void bind_load_app_config(const commands::CommandContext& context, commands::Invocation&& call);
void bind_persist_setting(const commands::CommandContext& context, commands::Invocation&& call);
void bind_persist_settings(const commands::CommandContext& context, commands::Invocation&& call);

}  // namespace kivo::app
