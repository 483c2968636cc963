#pragma once
// The soundboard library's front-end commands: the view, the board and placement commands, sound
// renaming, and importing a file.
//
//   register_soundboard_library_commands(registry);   // once, from the application's command list
//
// The view, board and renaming commands run on the dispatching thread; sb_import_sound runs on the
// blocking pool under the soundboard shortcut registrations lock, which is taken before the library
// lock and released after it.

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_soundboard_library_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
