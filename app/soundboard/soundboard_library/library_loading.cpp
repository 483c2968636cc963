/*
 * Picks the document to work with from what the disk holds, and brings the media files into line
 * with it. load_soundboard_library drives the rest: once it has a main document,
 * finish_staged_removals settles files left by interrupted removals, then convert_situation_media
 * runs if its flag is still unset. The load itself can write, move and delete files, which is why
 * its caller must already hold the lock. A backup used because the main file failed to read skips
 * all of that work and is only handed on, marked as recovered.
 */
#include "app/soundboard/soundboard_library/library_loading.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/soundboard_library/legacy_migration.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "kivo-base/files.h"
#include "kivo-base/temporaries.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSituationStemDigits = 64;

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A situation import named its files after a 64-digit digest.
bool has_digest_stem(std::string_view original_filename) {
  const auto components = relative_path_components(original_filename);
  if (components.empty()) return false;
  // Only the last component counts, and only its last extension is cut. For 64 hex digits followed
  // by ".wav" the last dot is at index 64, so the 64 characters before it are tested. A name
  // without a dot is tested whole, and a leading dot does not start an extension.
  std::string_view stem = components.back();
  if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  return stem.size() == kSituationStemDigits && std::all_of(stem.begin(), stem.end(), is_ascii_hex);
}

// Every regular file below `folder`, descending into real sub-folders in listing order; links and
// other entries are skipped.
base::Result<void> collect_staged_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return base::fail("Failed to inspect pending cleanup");
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return base::fail("Failed to inspect pending cleanup");
    // symlink_status describes the link itself. Following links here could lead the recursion out
    // of the folder or round in a circle.
    const fs::file_status status = entry->symlink_status(error);
    if (error) return base::fail("Failed to inspect pending cleanup");
    if (fs::is_directory(status)) {
      if (auto below = collect_staged_files(entry->path(), files); !below) return below;
    } else if (fs::is_regular_file(status)) {
      files.push_back(entry->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. This
  // check keeps a partial listing from passing for a complete one.
  if (error) return base::fail("Failed to inspect pending cleanup");
  return {};
}

// Settles one operation folder. Paths below it mirror paths below user_dir, so
// <operation>/imports/a.wav belongs at user_dir/imports/a.wav. An early error return leaves the
// folder and the files not yet handled in place, so a later load can take up the rest.
base::Result<void> finish_operation(const fs::path& user_dir, const fs::path& operation,
                                    const SoundboardOverlayV2& document) {
  // The list is complete before the first file is moved or deleted, so those changes cannot
  // disturb the directory walk.
  std::vector<fs::path> files;
  if (auto collected = collect_staged_files(operation, files); !collected) return collected;
  for (const fs::path& staged : files) {
    const auto [operation_end, staged_rest] =
        std::mismatch(operation.begin(), operation.end(), staged.begin(), staged.end());
    if (operation_end != operation.end()) return base::fail("Pending sound cleanup escaped its operation root");
    fs::path relative;
    for (auto part = staged_rest; part != staged.end(); ++part) relative /= *part;
    // The key serves only the path check and the lookup in the document. The target below is built
    // from the raw bytes in relative, so a name that is not valid UTF-8 goes back unchanged.
    std::string key = base::unicode::to_valid_utf8(relative.native());
    std::replace(key.begin(), key.end(), '\\', '/');
    if (!is_safe_relative_path(key)) return base::fail("Pending sound cleanup contains an unsafe path");

    std::error_code error;
    if (library_references_relative_path(document, key)) {
      const fs::path target = user_dir / relative;
      static_cast<void>(fs::status(target, error));
      // A missing target sets error too, so this is the ordinary way back. status follows links,
      // so a dangling link at the target counts as missing and rename replaces the link itself.
      if (error) {
        std::error_code create_error;
        base::create_own_folders(target.parent_path(), create_error);
        if (create_error || std::rename(staged.c_str(), target.c_str()) != 0) {
          return base::fail("Failed to restore an interrupted sound cleanup");
        }
      } else if (!fs::remove(staged, error) || error) {
        return base::fail("Failed to remove duplicate staged media");
      }
    } else if (!fs::remove(staged, error) || error) {
      // remove returns false without an error when the file is already gone, and that counts as a
      // failure as well.
      return base::fail("Failed to finish pending sound cleanup");
    }
  }
  std::error_code error;
  // Each collected file has been moved or deleted by now. This clears the sub-folders and whatever
  // the listing skipped; a link is deleted itself, not what it points to.
  fs::remove_all(operation, error);
  if (error) return base::fail("Failed to finish pending sound cleanup");
  return {};
}

}  // namespace

SoundboardLibraryGuard hold_soundboard_library_lock() {
  auto locked = SOUNDBOARD_LIBRARY_LOCK.lock();
  if (locked) return std::move(*locked);
  // The lock guards no value: a holder that failed leaves nothing half-changed in it.
  return std::move(locked.error()).into_guard();
}

std::string recovered_refusal(std::string_view action_phrase) {
  return "Soundboard metadata was recovered from backup; repair it before " + std::string(action_phrase);
}

// Trash entries count as users of their file, so finish_operation restores a staged file that only
// a trashed sound names instead of deleting it.
bool library_references_relative_path(const SoundboardOverlayV2& document, std::string_view relative_path) {
  const std::string wanted = relative_path_normal_form(relative_path);
  const auto uses = [&wanted](const SoundRecord& sound) { return relative_path_normal_form(sound.relative_path) == wanted; };
  return std::any_of(document.user_sounds.begin(), document.user_sounds.end(), uses) ||
         std::any_of(document.community_sounds.begin(), document.community_sounds.end(), uses) ||
         std::any_of(document.trash.begin(), document.trash.end(),
                     [&uses](const TrashedSoundRecord& entry) { return uses(entry.sound); });
}

// Touches placements only: the sound's record and any bindings to it stay in the document.
void remove_sound_placements(SoundboardOverlayV2& document, std::string_view sound_id) {
  std::erase_if(document.placements, [sound_id](const SoundPlacement& placement) { return placement.sound_id == sound_id; });
}

base::Result<void> finish_staged_removals(const fs::path& user_dir, const SoundboardOverlayV2& document) {
  const fs::path pending = user_dir / kPendingRemovalsFolder;
  std::error_code error;
  const fs::file_status pending_status = fs::symlink_status(pending, error);
  // A missing folder sets error here and is the normal case, so it means there is nothing to
  // finish rather than a failed load.
  if (error || fs::is_symlink(pending_status)) return {};
  fs::directory_iterator entries(pending, error);
  if (error) return base::fail("Failed to inspect pending sound cleanup");
  // Collected first, because finish_operation deletes these folders and the iterator would
  // otherwise be walking a directory that is changing.
  std::vector<fs::path> operations;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return base::fail("Failed to inspect pending sound cleanup");
    std::error_code status_error;
    const fs::file_status status = entry->symlink_status(status_error);
    if (!status_error && fs::is_directory(status)) operations.push_back(entry->path());
  }
  if (error) return base::fail("Failed to inspect pending sound cleanup");
  for (const fs::path& operation : operations) {
    if (auto finished = finish_operation(user_dir, operation, document); !finished) return finished;
  }
  // The result is ignored on purpose of the flow: entries skipped above keep the folder non-empty,
  // and that must not fail the load.
  fs::remove(pending, error);  // only an empty folder goes
  return {};
}

void convert_situation_media(SoundboardOverlayV2& document, std::string_view site_tag) {
  // Set before the early return, so a build with an empty site tag also counts the conversion as
  // done and does not try it at each load.
  document.situation_media_migrated = true;
  if (site_tag.empty()) return;
  std::vector<std::string> converted;
  for (SoundRecord& sound : document.user_sounds) {
    const auto* source = std::get_if<UserImportSource>(&sound.source);
    if (source == nullptr || !source->original_filename || !has_digest_stem(*source->original_filename)) continue;
    // The site tag must be the only tag; a sound with a second tag keeps its place.
    if (sound.pool_only || sound.tags.size() != 1 || sound.tags.front() != site_tag) continue;
    const bool bound = std::any_of(document.bindings.begin(), document.bindings.end(),
                                   [&sound](const SoundboardBinding& binding) { return binding.sound_id == sound.id; });
    if (bound) continue;
    // all_of is true for an empty range, so a sound with no placement at all is converted too. One
    // placement on another board is enough to leave the sound alone.
    const bool only_default = std::all_of(document.placements.begin(), document.placements.end(),
                                          [&sound](const SoundPlacement& placement) {
                                            return placement.sound_id != sound.id || placement.board_id == "board-default";
                                          });
    if (!only_default) continue;
    sound.pool_only = true;
    converted.push_back(sound.id);
  }
  for (const std::string& id : converted) remove_sound_placements(document, id);
}

base::Result<LoadedSoundboardLibrary> load_soundboard_library(const SoundboardLibraryPaths& locations,
                                                              const SoundLibrary& catalogue) {
  return load_soundboard_library(locations, catalogue, soundboard_site_name());
}

base::Result<LoadedSoundboardLibrary> load_soundboard_library(const SoundboardLibraryPaths& locations,
                                                              const SoundLibrary& catalogue, std::string_view site_tag) {
  (void)base::remove_stale_temporaries_in(locations.user_dir, kSoundboardTemporaryPrefix);
  // Three outcomes matter below: an error (the file is there but unusable), an empty optional (no
  // main file), or a document.
  auto main = read_library_document(locations.library_path);
  if (!main) {
    auto backup = read_library_document(locations.backup_path);
    if (backup && *backup) {
      // Sounds imported after the backup was written still play: the view names them too.
      (void)add_unnamed_imported_sounds(locations, **backup, nullptr);
      // Returns before the staged removals are finished: the backup may be older than the main
      // file, and judging staged files by it could delete media the main file still names.
      return LoadedSoundboardLibrary{.document = std::move(**backup), .recovered_from_backup = true};
    }
    // The main file's error is reported even when the backup failed with one of its own.
    return std::unexpected(std::move(main.error()));
  }
  bool restored = false;
  if (!*main) {
    // A library file that went missing (or that something holding no document replaced) while its
    // backup stayed: the backup is the library again, so nothing the user had is left to the older
    // file's migration.
    auto backup = read_library_document(locations.backup_path);
    // Unlike a broken main file, a backup that fails to read is no error here; the load goes on to
    // the older library file.
    if (backup && *backup) {
      main = std::move(backup);
      restored = true;
    }
  }
  if (*main) {
    SoundboardOverlayV2 document = std::move(**main);
    if (restored) {
      // Saved before any staged file is touched, so files are deleted only on the word of a
      // document that is already on disk.
      if (auto saved = save_soundboard_library(locations, document); !saved) return std::unexpected(std::move(saved.error()));
    }
    if (auto finished = finish_staged_removals(locations.user_dir, document); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    if (!document.situation_media_migrated) {
      convert_situation_media(document, site_tag);
      // The flag reaches the disk together with the converted sounds. If this save fails the load
      // fails, and the next load finds the flag unset and converts again.
      if (auto saved = save_soundboard_library(locations, document); !saved) return std::unexpected(std::move(saved.error()));
    }
    return LoadedSoundboardLibrary{.document = std::move(document), .recovered_from_backup = false};
  }

  // A missing older file reads as the empty library, so a first start also passes through the
  // migration and ends with a saved document.
  auto legacy = read_sound_library_file(locations.legacy_library_path);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  auto migrated = migrate_legacy_sound_library(locations.user_dir, catalogue, *legacy, locations.community_pack_sources);
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  // Once this is saved, the next load finds a main file and does not migrate again.
  if (auto saved = save_soundboard_library(locations, *migrated); !saved) return std::unexpected(std::move(saved.error()));
  return LoadedSoundboardLibrary{.document = std::move(*migrated), .recovered_from_backup = false};
}

}  // namespace kivo::app
