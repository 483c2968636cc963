#pragma once
// The studio's file commands: importing audio, the waveform overview, file information, saving an
// output elsewhere and discarding media.
//
//   register_studio_commands(registry);   // once, from the application's command list
//
// studio_import_audio, studio_get_waveform and studio_save_file are tasks whose file work runs on
// the blocking pool (a save copies up to a 300 s float file, too long for the dispatching thread,
// which is the window's); studio_get_file_info and studio_discard_media answer at once.

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_studio_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
