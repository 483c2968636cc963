#pragma once
// The studio's file commands: importing audio, the waveform overview, file information, saving an
// output elsewhere and discarding media.
//
//   register_studio_commands(registry);   // once, from the application's command list
//
// studio_import_audio, studio_get_waveform and studio_save_file are tasks whose file work runs on
// the blocking pool (a save copies up to a 300 s float file, too long for the dispatching thread,
// which is the window's); studio_get_file_info and studio_discard_media answer at once.
//
// studio_read_media {path, offset, length} hands the page's players a file of the inputs or outputs
// folder in pieces of at most kStudioMediaPieceBytes, {"size": bytes in the file, "data": base64 of
// the piece}, so that no reply carries a whole recording (the window's media engine cannot load the
// asset scheme, so the players play the pieces from a blob). A task on the blocking pool.

#include <cstdint>

#include "app/base/commands/command_table.h"

namespace kivo::app {

inline constexpr std::uint64_t kStudioMediaPieceBytes = 1u << 20;

void register_studio_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
