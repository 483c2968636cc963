#pragma once
// The soundboard's trash: bringing a removed user sound back.
//
//   auto id = restore_trash_entry(locations.user_dir, catalogue, document, index);
//
// Works on the caller's document in memory under the caller's library lock; the caller saves it.
// Reads file metadata only.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include "app/soundboard_library/library_document.h"
#include "app/soundboard_library/sound_records.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Moves the trash entry back into user_sounds with its placements on boards that still exist (or a
// new one on the default board) and its binding unless the combination is taken. Returns the sound
// id. Errors: "That sound is no longer in the trash", the path check's text, "The sound file is
// missing, so this item cannot be restored"; the document is unchanged on every error.
base::Result<std::string> restore_trash_entry(const std::filesystem::path& user_dir,
                                              const SoundLibrary& catalogue,
                                              SoundboardOverlayV2& document, std::size_t index);

// One more than the highest order on the board, held at the largest 32-bit value; 0 for an empty board.
std::uint32_t next_placement_order(const SoundboardOverlayV2& document, std::string_view board_id);

// The placement id of a sound on a board: derive_stable_id("placement", sound id + NUL + board id).
std::string placement_id(std::string_view sound_id, std::string_view board_id);

}  // namespace kivo::app
