#pragma once
// The soundboard's playback commands: sb_play_sound, sb_stop_all, sb_stop_sound and
// sb_warmup_sounds, bound as immediate commands (they return without waiting for any audio).
//
//   register_soundboard_playback_commands(registry);   // once, from the application's command list

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_soundboard_playback_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
