#pragma once
// The front end's commands on the settings file itself: get_config_path (where config.json lives)
// and reset_app_config (config.json replaced by the default settings).
//
// Immediate commands: they run on the window's event-loop thread inside the dispatch. The reset
// writes under config_file_lock like every other settings writer and changes nothing in the
// running program: the live audio, the loaded voice and the window keep their state until they
// next read the settings.

#include <filesystem>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Writes the default settings document to `config_file` under config_file_lock; the write's
// failure otherwise, with the file left as it was.
base::Result<void> reset_app_config_file(const std::filesystem::path& config_file);

void bind_get_config_path(const commands::CommandContext& context, commands::Invocation&& call);
void bind_reset_app_config(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_config_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
