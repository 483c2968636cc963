#pragma once
// Saving the library document: never over a main file that does not read and check, always with
// the previous good document in the backup first, every file replaced atomically.
//
//   if (auto saved = save_soundboard_library(locations, document); !saved) return saved;  // the text
//
// After a successful save `library.v2.json` holds the new document and `library.v2.previous.json`
// the one the main file held before (serialised again), or the new one when there was none.
// Temporaries are ".soundboard-" + UUID + ".tmp" in the target's folder, created exclusively; one
// left by a killed process stays, and later writes never touch it.
//
// save_soundboard_library runs under the library lock (library_loading.h); the atomic write takes
// no lock, and callers serialise their writes to one target. All of it blocks on the disk.

#include <filesystem>
#include <string_view>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "kivo-base/error.h"

namespace kivo::app {

// The soundboard folder's temporaries (library, backup, situation boards): this prefix, a UUID,
// ".tmp". A kill between their creation and rename leaves one; every load removes those no writer
// holds.
inline constexpr std::string_view kSoundboardTemporaryPrefix = ".soundboard-";

// Errors: the serialiser's texts; "Soundboard metadata is corrupt; recover it before saving new
// changes" when the current main file does not read or check; the atomic write's texts.
base::Result<void> save_soundboard_library(const SoundboardLibraryPaths& locations, const SoundboardOverlayV2& document);

// Replaces or creates the file with exactly these bytes; the file and then its folder reach the
// disk before success. Refuses bytes over kSoundboardFileCapBytes, which no reader would take back.
// Errors: "Soundboard metadata path has no parent directory", "Failed to create the soundboard data
// directory", "Soundboard metadata exceeds the supported size", "Failed to create temporary
// soundboard metadata", "Failed to write temporary soundboard metadata", "Failed to sync temporary
// soundboard metadata", "Failed to replace soundboard metadata atomically".
base::Result<void> write_soundboard_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` onto `to` (an existing `to` is replaced) and returns once the file and the move have
// reached the disk. Error: "Failed to replace soundboard metadata atomically".
base::Result<void> replace_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivo::app
