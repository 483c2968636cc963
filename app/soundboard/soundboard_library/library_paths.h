#pragma once
// Where the soundboard library lives, the capped read of its files, the built-in catalogue, and the
// check that turns a stored relative path into a file inside its folder.
//
//   auto locations = soundboard_library_paths(paths);            // resolved anew per transaction
//   auto catalogue = load_bundled_sound_catalogue(locations->bundled_catalogue_path);
//   auto file = resolve_library_sound_path(locations->user_dir, "imports/x.wav");  // none: missing
//
// Stored paths follow the Windows design's rules on this system too: "/" and "\" both separate
// components, and a drive ("C:") or share prefix is refused as text. Every join of a stored path
// splits it that way here (std::filesystem would take "\" for a name character). Containment
// compares canonical paths component by component, so a link that leads out of the folder fails.
//
// Nothing here creates, changes or deletes anything on disk, holds a lock or keeps state; any
// thread. The reads block on the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/soundboard_library/community_pack_table.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

// The largest library file that is read, bytes (inclusive); also the largest document written.
inline constexpr std::uint64_t kSoundboardFileCapBytes = 4'194'304;

struct SoundboardLibraryPaths {
  std::filesystem::path bundled_dir{};
  std::filesystem::path bundled_catalogue_path{};  // bundled_dir / "library.json"
  std::filesystem::path user_dir{};
  std::filesystem::path legacy_library_path{};  // user_dir / "library.json"
  std::filesystem::path library_path{};         // user_dir / "library.v2.json"
  std::filesystem::path backup_path{};          // user_dir / "library.v2.previous.json"
  std::vector<CommunityPackSource> community_pack_sources{};
};

// The locations. Error: "Failed to get app data dir: ..." when the data folder is unknown.
base::Result<SoundboardLibraryPaths> soundboard_library_paths(const platform::Paths& paths);

// The resource folder's "sounds" when it holds "library.json", else the development fallback when
// that holds one, else none.
std::optional<std::filesystem::path> resolve_bundled_sounds_dir(const platform::Paths& paths);

// The first existing "sounds" folder of the development layouts (beside the executable, three
// levels above it, then the working folder, its parent and grandparent); else the executable's
// folder joined with "sounds". Never fails.
std::filesystem::path fallback_bundled_sounds_dir();

// The application data folder joined with "sounds". Not created here.
base::Result<std::filesystem::path> user_sounds_dir(const platform::Paths& paths);

// The whole file; none when its metadata cannot be read, and none for a FIFO, socket or device (or
// a link to one), which holds no document and is never opened, so no read waits for a writer or
// runs without end; the next save's rename replaces it, never what a link points to. Errors:
// "Failed to inspect soundboard metadata", "Soundboard metadata exceeds the supported size" (over
// kSoundboardFileCapBytes), "Failed to open soundboard metadata", "Failed to read soundboard
// metadata".
base::Result<std::optional<std::string>> read_soundboard_file_capped(const std::filesystem::path& path);

// A file in the SoundLibrary form: the capped read's errors as they stand, the empty library for a
// missing file, "The legacy soundboard library is invalid; the original file was retained" for
// bytes the reader refuses.
base::Result<SoundLibrary> read_sound_library_file(const std::filesystem::path& path);

// read_sound_library_file with every error replaced by "The bundled soundboard catalogue is invalid".
base::Result<SoundLibrary> load_bundled_sound_catalogue(const std::filesystem::path& path);

// Whether a stored path is a safe relative path: not blank after trimming white space, no root,
// no drive or share prefix, no leading "." component, no ".." component, no NUL byte.
bool is_safe_relative_path(std::string_view text);

// The plain components of a stored path: split at "/" and "\", empty and "." components dropped.
std::vector<std::string_view> relative_path_components(std::string_view text);

// The components joined with "/": one spelling for every way of writing the same stored path.
std::string relative_path_normal_form(std::string_view text);

// `root` joined with the path's components.
std::filesystem::path join_relative_path(const std::filesystem::path& root, std::string_view relative_path);

// The canonical file the stored path names under `root`; none when `root` or the file is missing.
// Errors: "Sound path is outside the approved library root" (an unsafe text, or a file outside the
// canonical root), "Failed to validate the sound library root", "Failed to validate the sound file".
base::Result<std::optional<std::filesystem::path>> resolve_library_sound_path(const std::filesystem::path& root,
                                                                             std::string_view relative_path);

// prefix + "-" + the first 16 lower-case hexadecimal digits of the SHA-256 of the text's bytes.
std::string derive_stable_id(std::string_view prefix, std::string_view text);

}  // namespace kivo::app
