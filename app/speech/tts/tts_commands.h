#pragma once
// The text-to-speech commands of the window: the model list, downloads and their cancelling,
// deleting a model, synthesis, the history, saving an output and adding it to the soundboard.
//
//   register_tts_commands(registry);   // once, from the application's command list
//
// tts_synthesize, tts_download_model and tts_delete_model (which may wait for a model load or a
// synthesis), tts_save_file and tts_add_to_soundboard (which copy or decode files) are tasks whose
// bodies run on the blocking pool, because the dispatching thread is the window's event loop.
// The others answer at once. When `TtsServices` (tts_services.h) is managed, its catalogue,
// download seams and converter replace the build's.

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_tts_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
