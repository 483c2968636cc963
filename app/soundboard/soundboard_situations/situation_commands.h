#pragma once
// The situation commands: sb_get_situations, sb_save_situation_pool, sb_save_basic_situation,
// sb_save_custom_situation, sb_play_situation and sb_stop_situation (immediate), and
// sb_import_situation_sound (a task that imports the file on the blocking pool).
//
//   register_situation_commands(registry);   // once, from the application's command list
//
// Each change is one transaction on the situation boards document under SituationState's boards
// lock: read the built-in list and the document, change, validate, write atomically, reply with a
// fresh situations view. A refused change leaves the file as it was.

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_situation_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
