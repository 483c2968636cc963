#pragma once
// set_rvc_response_config: the three response sample counts the window or the automatic block
// step-up chooses, saved in config.json and set in the live MarlquistSettings of the pipeline
// settings and in what the engine follows.
//
//   auto applied = apply_rvc_response_config(live, config_path(paths), 9600, 3200, 800, std::nullopt);
//   if (!applied) reply(applied.error().text());
//
// An immediate command: it runs on the window's event-loop thread inside the dispatch. The
// pipeline settings' lock and config_file_lock are never held together. The three sample counts
// reach the audio thread in one 64-bit store, so it never sees a mixed set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

// Saves block_size, extra_samples and crossfade_size in the audio section of `config_file`, then
// sets them in the live object and the shared cells. `source` "auto" marks an automatic step-up,
// refused with "[AUTO_BLOCK_STEP_UP_DISABLED] Automatic adjustment is turned off" while the
// step-up is off. A failed save changes nothing and fails with the save's text.
base::Result<void> apply_rvc_response_config(LiveVoice& live, const std::filesystem::path& config_file,
                                             std::uint32_t block_size, std::uint32_t extra_samples,
                                             std::uint32_t crossfade_size, const std::optional<std::string>& source);

// Binds set_rvc_response_config.
void register_response_config_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
