#pragma once
// Adding the downloaded community pack sounds to the library document.
//
//   auto added = install_community_pack(locations, items);   // count of sounds new to the library
//
// One library transaction under the library lock (taken here: callers do not hold it): every item
// is checked (its id free, its file inside the user sounds folder, present, not empty, a known pack
// source), recorded as a community download with its SHA-256, placed on the "Community Memes" board
// (made when no board of that name exists) and given back the shortcut it had before when that is
// still free. The document is saved once at the end, or not at all. Blocks on the disk.

#include <cstdint>
#include <span>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Items already among the community sounds are skipped and not counted. The items' `board` is not
// read: the target is always the pack's board.
base::Result<std::uint64_t> install_community_pack(const SoundboardLibraryPaths& locations, std::span<const SoundInfo> items);

}  // namespace kivo::app
