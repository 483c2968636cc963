/*
 * Hands a finished speech recording on, either as a file copy or as a new soundboard sound. Both
 * ways first check with inside_folder that the source really lies in the TTS outputs folder,
 * because the path comes from the caller. The soundboard way then imports, names and decorates the
 * sound in that order, since the later steps need the id that the import returns.
 */
#include "app/speech/tts/tts_output.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/sound_metadata.h"
#include "app/speech/tts/tts_store.h"
#include "kivo-base/unicode.h"
#include "platform/picked_files.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// True when `path` (links followed) is a regular file whose resolved path lies inside `folder`.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  // Resolves ".." and links so that the real location is compared; a path that does not exist
  // fails here.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return false;
  const fs::path root = fs::canonical(folder, error);
  if (error) return false;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto inner = resolved.begin();
  // Walks both paths component by component, so a sibling folder whose name merely begins like the
  // root's does not match.
  for (auto part = root.begin(); part != root.end(); ++part, ++inner) {
    if (inner == resolved.end() || *inner != *part) return false;
  }
  return inner != resolved.end();
}

// Best effort: the icon of a user sound, in a library transaction of its own.
void set_sound_icon(const platform::Paths& paths, const std::string& sound_id, const std::string& icon) {
  auto locations = soundboard_library_paths(paths);
  if (!locations) return;
  // Held from the load to the save, so no other holder of this lock can change the library in
  // between. The import and the renaming have finished by the time this function is called.
  const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
  auto catalogue = load_bundled_sound_catalogue(locations->bundled_catalogue_path);
  if (!catalogue) return;
  auto loaded = load_soundboard_library(*locations, *catalogue);
  // A library that came from its backup is not written back from here; the icon is dropped
  // instead.
  if (!loaded || loaded->recovered_from_backup) return;
  // The limit counts Unicode scalars, not bytes, and exactly 400,000 still pass.
  if (base::unicode::scalar_count(icon) > kMaxTtsSoundIconCharacters) return;
  for (SoundRecord& sound : loaded->document.user_sounds) {
    if (sound.id != sound_id) continue;
    sound.icon = icon;
    (void)save_soundboard_library(*locations, loaded->document);
    // Sound ids are matched once: the first hit is saved and the search ends. An id that is not
    // found changes nothing.
    return;
  }
}

}  // namespace

std::expected<void, std::string> tts_save_file(const platform::Paths& paths, const std::string& source,
                                               const std::string& destination) {
  auto outputs = tts_outputs_dir(paths);
  if (!outputs) return std::unexpected("Failed to save audio: " + outputs.error());
  if (!inside_folder(source, *outputs)) {
    return std::unexpected(std::string("Failed to save audio: the file is not a speech output of Kivo"));
  }
  // Only where the user chose in the save dialog: the page must not pick what gets replaced.
  if (!platform::was_picked(destination, platform::PickedFor::kWriting)) {
    return std::unexpected(std::string("Failed to save audio: choose where to save it in the save dialog"));
  }
  std::error_code error;
  // Replacing an existing file is allowed because the destination has passed the save dialog check
  // above.
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected("Failed to save audio: " + platform::system_error_text(error.value()));
  return {};
}

std::expected<std::string, std::string> tts_add_to_soundboard(const platform::Paths& paths,
                                                              const TtsSoundboardRequest& request) {
  struct stat info {};
  // Tested before the folder check, which also fails for a missing file, so that the user learns
  // that the recording is gone.
  if (::stat(request.output_path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return std::unexpected(std::string("That recording is no longer on disk."));
  }
  auto outputs = tts_outputs_dir(paths);
  if (!outputs || !inside_folder(request.output_path, *outputs)) {
    return std::unexpected(std::string("Only a speech output of Kivo can be added to the soundboard."));
  }
  auto imported = add_sound_file_to_library(paths, request.output_path);
  if (!imported) return std::unexpected(imported.error().text());
  const std::string sound_id = imported->sound.id;
  std::string name(base::unicode::trim_white_space(request.name));
  // A name of nothing but white space counts as none and becomes "TTS clip".
  if (name.empty()) name = kDefaultTtsSoundName;
  // The import is already complete here, so an error from this step does not take the new sound
  // back out.
  if (auto updated = update_sound_metadata(paths, sound_id, name, {"tts"}); !updated) {
    return std::unexpected(updated.error().text());
  }
  if (request.icon) {
    const std::string icon(base::unicode::trim_white_space(*request.icon));
    // The icon step reports nothing, so the id is returned whether or not the icon was stored.
    if (!icon.empty()) set_sound_icon(paths, sound_id, icon);
  }
  return sound_id;
}

}  // namespace kivo::app
