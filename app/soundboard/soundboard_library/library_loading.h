#pragma once
// Loading the library, the process-wide library lock, and the shape of a library transaction.
//
//   auto view = read_library(paths, [&](LibraryTransaction& t) { return build(t.loaded.document); });
//   auto reply = change_library(paths, "creating boards",
//                               [&](LibraryTransaction& t) -> base::Result<void> { ...change t.loaded.document... },
//                               [&](LibraryTransaction& t) { return build_reply(t); });
//
// A transaction resolves the locations, takes SOUNDBOARD_LIBRARY_LOCK, loads the built-in catalogue
// and the document, and (when it changes the library) refuses a document recovered from its backup
// with "Soundboard metadata was recovered from backup; repair it before " + its action phrase; then
// it changes, saves and builds the reply while still holding the lock, which it releases on every
// way out.
//
// Loading falls back to the backup when the main file does not read and check (and marks the result
// recovered; imported files the backup does not name are listed too, add_unnamed_imported_sounds,
// and nothing of it is saved). When there is no main file (or a FIFO, socket or device in its
// place) a backup that reads and checks becomes the main file again; with neither, the older
// library file is migrated. Then it finishes staged media removals and runs the one-time situation
// media conversion. Nothing is logged; every failure is the text returned.
//
// The lock is not re-entrant: a holder never calls read_library, change_library or the view loaders.
// A holder that failed part-way leaves it usable. Transactions block on the lock and on the disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {

// Guards the library files as a whole: the document, its backup, the staged-removal folder and the
// media files transactions move. Take it through hold_soundboard_library_lock.
inline base::PoisonMutex<std::monostate> SOUNDBOARD_LIBRARY_LOCK;

using SoundboardLibraryGuard = base::PoisonMutex<std::monostate>::Guard;

// Blocks until the lock is free; a lock whose last holder failed is taken as usual.
SoundboardLibraryGuard hold_soundboard_library_lock();

struct LoadedSoundboardLibrary {
  SoundboardOverlayV2 document;
  bool recovered_from_backup = false;
};

inline constexpr std::string_view kPendingRemovalsFolder = ".soundboard-pending-removals";

// The caller holds the lock. Uses this build's site tag for the situation media conversion.
base::Result<LoadedSoundboardLibrary> load_soundboard_library(const SoundboardLibraryPaths& locations,
                                                              const SoundLibrary& catalogue);
// The same with the given site tag (empty: no sound is recognised as a situation import's).
base::Result<LoadedSoundboardLibrary> load_soundboard_library(const SoundboardLibraryPaths& locations,
                                                              const SoundLibrary& catalogue, std::string_view site_tag);

// Whether a user or community sound, or a trashed sound, stores this path. Paths compare in their
// normal form (relative_path_normal_form), so "a\\b.wav", "a//b.wav" and "./a/b.wav" are one file.
bool library_references_relative_path(const SoundboardOverlayV2& document, std::string_view relative_path);

// Removes every placement of the sound; the others keep their order.
void remove_sound_placements(SoundboardOverlayV2& document, std::string_view sound_id);

// Finishes the removals staged under user_dir/.soundboard-pending-removals: a staged file the
// document still uses goes back to its place (or is dropped when its place holds a file again),
// any other is deleted, then its operation folder. Links are never followed: an operation folder or
// an entry that is a symbolic link is skipped and left alone, and so is a pending folder that is one.
base::Result<void> finish_staged_removals(const std::filesystem::path& user_dir, const SoundboardOverlayV2& document);

// Turns sounds that situation imports once put on the default board into pool-only sounds, and sets
// situation_media_migrated. An empty site tag matches no sound.
void convert_situation_media(SoundboardOverlayV2& document, std::string_view site_tag);

struct LibraryTransaction {
  const SoundboardLibraryPaths& locations;
  const SoundLibrary& catalogue;
  LoadedSoundboardLibrary& loaded;
};

// "Soundboard metadata was recovered from backup; repair it before " + phrase.
std::string recovered_refusal(std::string_view action_phrase);

// Steps 1 to 4 of every transaction under the lock, then `body`. Recovered documents are used as
// they are.
template <class Body>
auto read_library(const platform::Paths& paths, Body&& body) -> decltype(body(std::declval<LibraryTransaction&>())) {
  auto locations = soundboard_library_paths(paths);
  if (!locations) return std::unexpected(std::move(locations.error()));
  const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
  auto catalogue = load_bundled_sound_catalogue(locations->bundled_catalogue_path);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  auto loaded = load_soundboard_library(*locations, *catalogue);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  LibraryTransaction transaction{*locations, *catalogue, *loaded};
  return body(transaction);
}

// A changing transaction: refuses a recovered document, runs `change` (a refusal ends it, nothing
// saved), saves, and builds the reply with `reply` under the lock.
template <class Change, class Reply>
auto change_library(const platform::Paths& paths, std::string_view action_phrase, Change&& change, Reply&& reply)
    -> decltype(reply(std::declval<LibraryTransaction&>())) {
  return read_library(paths, [&](LibraryTransaction& transaction) -> decltype(reply(transaction)) {
    if (transaction.loaded.recovered_from_backup) return base::fail(recovered_refusal(action_phrase));
    base::Result<void> changed = change(transaction);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (auto saved = save_soundboard_library(transaction.locations, transaction.loaded.document); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return reply(transaction);
  });
}

}  // namespace kivo::app
