/*
 * Takes a sound out of the library document according to where its id is found: user records,
 * community records, then the built-in catalogue. Each path edits the loaded document in memory
 * and then saves it, and an error returned earlier leaves the stored library as it was. Removing a
 * community sound also moves its file, so there the order is stage, save, then delete, with a
 * rollback when the save fails. The take_ helpers pull an entry out of its list so that it can be
 * parked elsewhere or dropped.
 */
#include "app/soundboard/soundboard_library/sound_removal.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

// The record is moved out before its slot is erased; nullopt means the id is not in this list,
// which lets callers try the next one.
std::optional<SoundRecord> take_record(std::vector<SoundRecord>& records, std::string_view id) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const SoundRecord& r) { return r.id == id; });
  if (found == records.end()) return std::nullopt;
  SoundRecord record = std::move(*found);
  records.erase(found);
  return record;
}

std::optional<SoundboardBinding> take_binding(std::vector<SoundboardBinding>& bindings, std::string_view id) {
  const auto found = std::find_if(bindings.begin(), bindings.end(), [&](const SoundboardBinding& b) { return b.sound_id == id; });
  if (found == bindings.end()) return std::nullopt;
  SoundboardBinding binding = std::move(*found);
  bindings.erase(found);
  return binding;
}

// Parks the community record among the uninstalled ones and its binding among the removed ones.
void uninstall_record(SoundboardOverlayV2& document, SoundRecord record) {
  // Everything that needs record.id comes before the record is moved away in the last statement.
  remove_sound_placements(document, record.id);
  if (auto binding = take_binding(document.bindings, record.id)) document.removed_bindings.push_back(std::move(*binding));
  // An older uninstalled record with the same id is replaced, so repeated install and uninstall
  // rounds leave one entry.
  std::erase_if(document.uninstalled_community_sounds, [&](const SoundRecord& r) { return r.id == record.id; });
  document.uninstalled_community_sounds.push_back(std::move(record));
}

// Hands the result on only once the document is saved, so a caller never reports a removal that
// was not stored.
base::Result<SoundRemovalResult> saved_as(const LibraryTransaction& t, SoundRemovalResult result) {
  if (auto saved = save_soundboard_library(t.locations, t.loaded.document); !saved) return std::unexpected(std::move(saved.error()));
  return result;
}

}  // namespace

std::string sound_removal_json(const SoundRemovalResult& result) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("soundId");
  out.string(result.sound_id);
  out.key("action");
  out.string(result.action);
  out.key("mediaRemoved");
  out.boolean(result.media_removed);
  out.key("cleanupPending");
  out.boolean(result.cleanup_pending);
  out.end_object();
  return out.take();
}

base::Result<SoundRemovalResult> remove_sound(const platform::Paths& paths, std::string_view sound_id) {
  // The callback saves for itself instead of going through change_library, because the community
  // branch has work to do both before and after the save. The backup refusal is therefore checked
  // by hand.
  return read_library(paths, [&](LibraryTransaction& t) -> base::Result<SoundRemovalResult> {
    if (t.loaded.recovered_from_backup) return base::fail(recovered_refusal("removing sounds"));
    SoundboardOverlayV2& document = t.loaded.document;
    const std::string id(sound_id);
    if (auto record = take_record(document.user_sounds, id)) {
      TrashedSoundRecord entry{std::move(*record), {}, std::nullopt};
      std::vector<SoundPlacement> kept;
      // Splits the placements in one pass: those of this sound travel with the trash entry, where
      // restore_trash_entry finds them, and the rest stay in their old order.
      for (SoundPlacement& placement : document.placements) {
        (placement.sound_id == id ? entry.placements : kept).push_back(std::move(placement));
      }
      document.placements = std::move(kept);
      entry.binding = take_binding(document.bindings, id);
      document.trash.push_back(std::move(entry));
      return saved_as(t, SoundRemovalResult{id, "trashed"});
    }
    if (auto record = take_record(document.community_sounds, id)) {
      // Copied now because the record is moved into uninstall_record on the next line.
      const std::string relative_path = record->relative_path;
      uninstall_record(document, std::move(*record));
      StagedMedia staged;
      // A file that the remaining document still refers to is left in place; staged.moves then
      // stays empty and media_removed stays false.
      if (!library_references_relative_path(document, relative_path)) {
        auto moved = stage_media_removal(t.locations.user_dir, {relative_path});
        if (!moved) return std::unexpected(std::move(moved.error()));
        staged = std::move(*moved);
      }
      // The file is already in the staging folder here but not deleted, so a failed save can still
      // put it back. If putting it back fails as well, that error is returned instead of the
      // save's.
      if (auto saved = save_soundboard_library(t.locations, document); !saved) {
        if (!staged.moves.empty()) {
          if (auto rolled_back = rollback_staged_media(staged); !rolled_back) return std::unexpected(std::move(rolled_back.error()));
        }
        return std::unexpected(std::move(saved.error()));
      }
      SoundRemovalResult result{id, "uninstalled"};
      // Deletion waits until the saved document no longer lists the sound as installed. From here
      // a failure no longer undoes the removal: files that cannot be deleted are reported through
      // cleanup_pending. No moves also covers a file that was already gone.
      if (!staged.moves.empty()) {
        result.media_removed = true;
        result.cleanup_pending = remove_staging_folder(staged.folder);
      }
      return result;
    }
    const auto& builtins = t.catalogue.sounds;
    if (std::any_of(builtins.begin(), builtins.end(), [&](const SoundInfo& s) { return s.id == id; })) {
      // insert reports false in second when the id was already in the set, so hiding twice is an
      // error and nothing is saved.
      if (!document.hidden_bundled_sound_ids.insert(id).second) return base::fail("That bundled sound is already hidden");
      if (auto binding = take_binding(document.bindings, id)) document.removed_bindings.push_back(std::move(*binding));
      return saved_as(t, SoundRemovalResult{id, "hidden"});
    }
    return base::fail("The selected sound no longer exists");
  });
}

// Relies on the library view to decide that the file is missing, and refuses when it is present,
// so this path cannot drop a sound that still plays from its file. Nothing is staged, since there
// is no file to move.
base::Result<SoundRemovalResult> remove_missing_sound(const platform::Paths& paths, std::string_view sound_id) {
  return read_library(paths, [&](LibraryTransaction& t) -> base::Result<SoundRemovalResult> {
    if (t.loaded.recovered_from_backup) return base::fail(recovered_refusal("removing entries"));
    SoundboardOverlayV2& document = t.loaded.document;
    auto view = build_library_view(t.locations, t.catalogue, document);
    if (!view) return std::unexpected(std::move(view.error()));
    const std::string id(sound_id);
    const auto sound = std::find_if(view->sounds.begin(), view->sounds.end(), [&](const LibrarySoundView& s) { return s.id == id; });
    if (sound == view->sounds.end()) return base::fail("The selected sound no longer exists");
    if (!sound->missing) return base::fail("That sound file is available and does not need repair");
    if (take_record(document.user_sounds, id)) {
      remove_sound_placements(document, id);
      // Bindings are erased rather than parked in removed_bindings: with no trash entry made,
      // there is nothing to restore them with.
      std::erase_if(document.bindings, [&](const SoundboardBinding& b) { return b.sound_id == id; });
      return saved_as(t, SoundRemovalResult{id, "removed_missing"});
    }
    if (auto record = take_record(document.community_sounds, id)) {
      uninstall_record(document, std::move(*record));
      return saved_as(t, SoundRemovalResult{id, "uninstalled"});
    }
    // Reached when the view lists the sound as missing but neither record list holds it.
    return base::fail("Bundled sound files can only be repaired by reinstalling Kivo Daze");
  });
}

}  // namespace kivo::app
