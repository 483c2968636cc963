#pragma once
// The front end's command on where the settings file lives, get_config_path, and the settings
// file's reset to the default settings, reset_app_config_file. The reset_app_config command, which
// writes the file through it and also brings the live pitch range back to its default, is the live
// voice's (app/live/voice_controls/config_reset_commands.h).
//
// An immediate command: it runs on the window's event-loop thread inside the dispatch.

#include <filesystem>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Writes the default settings document to `config_file` under config_file_lock; the write's
// failure otherwise, with the file left as it was.
base::Result<void> reset_app_config_file(const std::filesystem::path& config_file);

void bind_get_config_path(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_config_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
