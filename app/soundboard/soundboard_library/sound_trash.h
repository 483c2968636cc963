#pragma once
// The soundboard's trash and the two-phase removal of media files.
//
//   auto id = restore_trash_entry(locations.user_dir, catalogue, document, index);  // in memory
//   auto emptied = empty_trash(paths);   // {removedCount, cleanupPending}
//
// Media files are deleted in two phases: moved into an operation folder under
// ".soundboard-pending-removals", the document saved, then the folder deleted. A failed save moves
// the files back; a folder left behind is finished by the next load of the library.
//
// restore_trash_entry and the staging functions work under the caller's library lock; the
// transactions (list_removed_sounds, empty_trash, restore_trashed_sound) take it themselves.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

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

struct StagedMediaMove {
  std::filesystem::path library_path;
  std::filesystem::path staged_path;
};

struct StagedMedia {
  std::filesystem::path folder;        // not created when nothing moved
  std::vector<StagedMediaMove> moves;  // in the order made
};

// Moves each existing file into a new operation folder, keeping its relative path. Errors: the path
// check's text; "Failed to stage sound cleanup: " + the system's text (moves made so far go back).
base::Result<StagedMedia> stage_media_removal(const std::filesystem::path& user_dir,
                                              const std::vector<std::string>& relative_paths);
// Puts staged files back, last first, then deletes the folder. Errors: "Failed to restore a staged
// sound directory", "Failed to restore a staged sound file".
base::Result<void> rollback_staged_media(const StagedMedia& staged);
// Deletes the operation folder's tree; true when that failed (the next load finishes it).
bool remove_staging_folder(const std::filesystem::path& folder);

struct EmptyTrashResult {
  std::uint64_t removed_count = 0;
  bool cleanup_pending = false;
};

// {"trash":[SoundInfo...],"hiddenBundledSounds":[SoundInfo...]}; a recovered document is listed.
base::Result<std::string> list_removed_sounds(const platform::Paths& paths);
base::Result<EmptyTrashResult> empty_trash(const platform::Paths& paths);
std::string empty_trash_json(const EmptyTrashResult& result);  // {"removedCount":N,"cleanupPending":b}
// The restored sound as the resolved soundboard lists it.
base::Result<SoundInfo> restore_trashed_sound(const platform::Paths& paths, std::string_view sound_id);

}  // namespace kivo::app
