#pragma once
// reset_app_config: config.json replaced by the default settings, and the live pitch range, which
// set_pitch_range saves in that file, back to the default range with it.
//
//   auto reset = reset_app_config(live, config_path(paths));
//   if (!reset) reply(reset.error().text());
//
// An immediate command: it runs on the window's event-loop thread inside the dispatch. The file is
// written under config_file_lock like every other settings writer (reset_app_config_file). Besides
// the pitch range nothing in the running program changes: the live audio, the loaded voice, its
// pitch and the window keep their state until they next read the settings.

#include <filesystem>

#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"

namespace kivo::app {

struct LiveVoice;

// Writes the default settings to `config_file`, then sets the live pitch range to the default
// settings' range. A failed write changes nothing and fails with the write's text.
base::Result<void> reset_app_config(LiveVoice& live, const std::filesystem::path& config_file);

// Binds reset_app_config.
void register_config_reset_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
