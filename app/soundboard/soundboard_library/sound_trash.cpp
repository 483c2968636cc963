/*
 * Holds the trash side of the library: listing, restoring and emptying it, plus the staged file
 * removal that uninstalling a community sound shares. Files are first renamed into a fresh folder
 * under kPendingRemovalsFolder, then the document is saved, and only then is that folder deleted.
 * Until the save succeeds, rollback_staged_media can move the files back. Restoring goes the other
 * way and touches no files: it moves the record, its placements and its binding from the trash
 * entry back into the document.
 */
#include "app/soundboard/soundboard_library/sound_trash.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {

// An empty board starts at 0; orders 0 and 4 give 5, so gaps are not filled. At the largest 32-bit
// value the order is repeated rather than wrapped to 0, which would put the new sound first.
std::uint32_t next_placement_order(const SoundboardOverlayV2& document, std::string_view board_id) {
  std::optional<std::uint32_t> highest;
  for (const SoundPlacement& placement : document.placements) {
    if (placement.board_id == board_id) highest = std::max(highest.value_or(0), placement.order);
  }
  if (!highest) return 0;
  return *highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1;
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "ab" with "c" and "a" with "bc".
std::string placement_id(std::string_view sound_id, std::string_view board_id) {
  std::string text(sound_id);
  text.push_back('\0');
  text.append(board_id);
  return derive_stable_id("placement", text);
}

// All checks come before the first change, so an error leaves the document untouched. It changes
// the document in memory only; saving is up to the caller's transaction.
base::Result<std::string> restore_trash_entry(const std::filesystem::path& user_dir, const SoundLibrary& catalogue,
                                              SoundboardOverlayV2& document, std::size_t index) {
  if (index >= document.trash.size()) return base::fail("That sound is no longer in the trash");
  auto file = resolve_library_sound_path(user_dir, document.trash[index].sound.relative_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return base::fail("The sound file is missing, so this item cannot be restored");

  // The entry is moved out before the erase, which shifts later entries down: after this, index no
  // longer means this sound.
  TrashedSoundRecord entry = std::move(document.trash[index]);
  document.trash.erase(document.trash.begin() + static_cast<std::ptrdiff_t>(index));
  const std::map<std::string, std::string> known = board_name_map(catalogue, document);
  // Boards may have been deleted while the sound was in the trash. Placements on unknown boards
  // are dropped: with boards A and B remembered and B gone, only A's comes back.
  std::vector<SoundPlacement> placements;
  for (SoundPlacement& placement : entry.placements) {
    if (known.contains(placement.board_id)) placements.push_back(std::move(placement));
  }
  const std::string sound_id = entry.sound.id;
  // With no placement left, the sound goes to the end of the default board so that it does not
  // return without a place.
  if (placements.empty()) {
    placements.push_back(SoundPlacement{placement_id(sound_id, kDefaultBoardId), sound_id, std::string(kDefaultBoardId),
                                        next_placement_order(document, kDefaultBoardId)});
  }
  // A key combination given to another sound in the meantime stays with that sound; this one then
  // comes back without its binding.
  if (entry.binding) {
    const bool taken = std::any_of(document.bindings.begin(), document.bindings.end(), [&](const SoundboardBinding& binding) {
      return binding.combination == entry.binding->combination;
    });
    if (!taken) document.bindings.push_back(std::move(*entry.binding));
  }
  for (SoundPlacement& placement : placements) document.placements.push_back(std::move(placement));
  document.user_sounds.push_back(std::move(entry.sound));
  return sound_id;
}

namespace {

namespace fs = std::filesystem;

SoundInfo trash_sound_info(const TrashedSoundRecord& entry, const std::map<std::string, std::string>& board_names) {
  SoundInfo info;
  info.pool_only = entry.sound.pool_only;
  info.id = entry.sound.id;
  info.name = entry.sound.name;
  info.path = entry.sound.relative_path;
  info.icon = entry.sound.icon;
  info.category = entry.sound.category;
  info.board = std::string(kDefaultBoardName);
  // The flat form has room for one board, so the first placement decides; without one, or when its
  // board is unknown, the default name stays.
  if (!entry.placements.empty()) {
    if (const auto found = board_names.find(entry.placements.front().board_id); found != board_names.end()) info.board = found->second;
  }
  info.tags = entry.sound.tags;
  info.color = entry.sound.color;
  return info;
}

std::string sound_list_json(const std::vector<SoundInfo>& sounds) {
  std::string out = "[";
  for (const SoundInfo& sound : sounds) {
    // The opening bracket alone has size 1, so a comma is written before every sound but the
    // first.
    if (out.size() > 1) out += ',';
    out += sound_info_json(sound);
  }
  return out + "]";
}

std::string stage_failure(const std::error_code& error) {
  return "Failed to stage sound cleanup: " + platform::system_error_text(error.value());
}

}  // namespace

base::Result<StagedMedia> stage_media_removal(const fs::path& user_dir, const std::vector<std::string>& relative_paths) {
  StagedMedia staged;
  // A new UUID per call keeps separate removals from mixing their files, and lets the whole folder
  // be deleted as one.
  staged.folder = user_dir / kPendingRemovalsFolder / base::uuid_v4();
  for (const std::string& relative_path : relative_paths) {
    auto file = resolve_library_sound_path(user_dir, relative_path);
    if (!file) return std::unexpected(std::move(file.error()));
    // A file that is already gone needs no removal, so moves can be shorter than relative_paths,
    // even empty.
    if (!*file) continue;
    // The relative path is kept below the staging folder, so "a/x.wav" and "b/x.wav" do not
    // collide.
    const fs::path staged_path = join_relative_path(staged.folder, relative_path);
    std::error_code error;
    base::create_own_folders(staged_path.parent_path(), error);
    if (!error) fs::rename(**file, staged_path, error);
    // Files moved earlier in the loop are put back. The rollback's own outcome is discarded so
    // that the caller sees the error that stopped the staging.
    if (error) {
      (void)rollback_staged_media(staged);
      return base::fail(stage_failure(error));
    }
    // Recorded only after the rename succeeded, so a rollback handles just the files that really
    // moved.
    staged.moves.push_back(StagedMediaMove{**file, staged_path});
  }
  return staged;
}

// Undoes the moves last first and stops at the first failure. The staging folder is then left
// standing, because it may still hold the only copy of a sound.
base::Result<void> rollback_staged_media(const StagedMedia& staged) {
  for (auto move = staged.moves.rbegin(); move != staged.moves.rend(); ++move) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is moved back.
    if (!fs::exists(fs::symlink_status(move->staged_path, error))) continue;
    base::create_own_folders(move->library_path.parent_path(), error);
    if (error) return base::fail("Failed to restore a staged sound directory");
    fs::rename(move->staged_path, move->library_path, error);
    if (error) return base::fail("Failed to restore a staged sound file");
  }
  std::error_code ignored;
  fs::remove_all(staged.folder, ignored);
  return {};
}

// True means the deletion failed and cleanup is still pending, not that it worked. A folder that
// does not exist is no error and gives false.
bool remove_staging_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  return static_cast<bool>(error);
}

base::Result<std::string> list_removed_sounds(const platform::Paths& paths) {
  // Changes nothing, so unlike empty_trash it has no refusal for a library recovered from its
  // backup.
  return read_library(paths, [](LibraryTransaction& t) -> base::Result<std::string> {
    const SoundboardOverlayV2& document = t.loaded.document;
    const auto names = board_name_map(t.catalogue, document);
    std::vector<SoundInfo> trash;
    for (const TrashedSoundRecord& entry : document.trash) trash.push_back(trash_sound_info(entry, names));
    std::vector<SoundInfo> hidden;
    for (const SoundInfo& sound : t.catalogue.sounds) {
      if (!document.hidden_bundled_sound_ids.contains(sound.id)) continue;
      const auto override_entry = document.bundled_overrides.find(sound.id);
      // The user's override is applied, so a renamed built-in sound is listed under the name the
      // user gave it.
      hidden.push_back(apply_sound_override(sound, override_entry == document.bundled_overrides.end() ? nullptr : &override_entry->second));
    }
    return "{\"trash\":" + sound_list_json(trash) + ",\"hiddenBundledSounds\":" + sound_list_json(hidden) + "}";
  });
}

std::string empty_trash_json(const EmptyTrashResult& result) {
  // Doubled braces are fmt's escape for literal ones; three entries give
  // {"removedCount":3,"cleanupPending":false}.
  return fmt::format("{{\"removedCount\":{},\"cleanupPending\":{}}}", result.removed_count, result.cleanup_pending);
}

base::Result<EmptyTrashResult> empty_trash(const platform::Paths& paths) {
  return read_library(paths, [](LibraryTransaction& t) -> base::Result<EmptyTrashResult> {
    if (t.loaded.recovered_from_backup) return base::fail(recovered_refusal("emptying trash"));
    SoundboardOverlayV2& document = t.loaded.document;
    // Counted before the trash is cleared, and in entries rather than files: two entries sharing
    // one file count as 2.
    EmptyTrashResult result{document.trash.size(), false};
    // A set, so a path shared by several entries is staged once.
    std::set<std::string> collected;
    for (const TrashedSoundRecord& entry : document.trash) collected.insert(entry.sound.relative_path);
    // Cleared before the reference check below, so the entries being emptied cannot keep their own
    // files in use.
    document.trash.clear();
    std::vector<std::string> unused;
    for (const std::string& path : collected) {
      if (!library_references_relative_path(document, path)) unused.push_back(path);
    }
    auto staged = stage_media_removal(t.locations.user_dir, unused);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // If the save fails, the stored library still lists these sounds as trashed, so their files
    // must return to where it expects them.
    if (auto saved = save_soundboard_library(t.locations, document); !saved) {
      if (!staged->moves.empty()) {
        if (auto rolled_back = rollback_staged_media(*staged); !rolled_back) return std::unexpected(std::move(rolled_back.error()));
      }
      return std::unexpected(std::move(saved.error()));
    }
    if (!staged->moves.empty()) result.cleanup_pending = remove_staging_folder(staged->folder);
    return result;
  });
}

base::Result<SoundInfo> restore_trashed_sound(const platform::Paths& paths, std::string_view sound_id) {
  return change_library(
      paths, "restoring sounds",
      [&](LibraryTransaction& t) -> base::Result<void> {
        auto& trash = t.loaded.document.trash;
        // The iterator is turned into an index before restore_trash_entry erases from the same
        // vector, which would invalidate it.
        const auto entry = std::find_if(trash.begin(), trash.end(), [&](const TrashedSoundRecord& e) { return e.sound.id == sound_id; });
        if (entry == trash.end()) return base::fail("That sound is no longer in the trash");
        auto restored = restore_trash_entry(t.locations.user_dir, t.catalogue, t.loaded.document,
                                            static_cast<std::size_t>(entry - trash.begin()));
        if (!restored) return std::unexpected(std::move(restored.error()));
        return {};
      },
      [&](LibraryTransaction& t) -> base::Result<SoundInfo> {
        // The reply is read from the resolved soundboard rather than the record, so it carries the
        // board the sound ended up on.
        const SoundLibrary resolved = build_soundboard_view(t.catalogue, t.loaded.document);
        for (const SoundInfo& sound : resolved.sounds) {
          if (sound.id == sound_id) return sound;
        }
        return base::fail("The restored sound placement is missing");
      });
}

}  // namespace kivo::app
