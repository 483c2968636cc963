/*
 * Turns downloaded pack items into records, placements and shortcut bindings in one load, change
 * and save of the library document. The target board is settled first, then each new item is
 * checked against its file on disk, recorded and placed, and finally removed bindings are given
 * back. All changes are made to the document in memory, so any error return before the save leaves
 * the stored library as it was. The library lock is held from before the load until after the
 * save.
 */
#include "app/soundboard/soundboard_library/community_pack_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/soundboard/soundboard_library/board_commands.h"
#include "app/soundboard/soundboard_library/community_pack_table.h"
#include "app/soundboard/soundboard_library/legacy_migration.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// Only A to Z are folded; other letters must match byte for byte. Names of different length are
// unequal, since std::equal gets both ends.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The pack board's id: the default board, a built-in board, a user board of that name, or a new
// user board appended to the document.
std::string target_board_id(SoundboardOverlayV2& document, const SoundLibrary& catalogue, const std::string& name) {
  // The order of the checks decides which board wins when several match: default, built-in, then
  // user boards.
  if (same_ignoring_ascii_case(name, kDefaultBoardName)) return std::string(kDefaultBoardId);
  for (const std::string& builtin : catalogue.boards) {
    // Derived from the built-in board's own spelling, not from the requested name, so a difference
    // in case does not lead to another id.
    if (same_ignoring_ascii_case(builtin, name)) return derive_stable_id("bundled-board", builtin);
  }
  for (const BoardRecord& board : document.user_boards) {
    if (same_ignoring_ascii_case(board.name, name)) return board.id;
  }
  // The id comes from the lower-cased name, so spellings that differ only in case give the same
  // id. The order is the current number of user boards: with three boards, 0 to 2, the new one
  // gets 3.
  BoardRecord board{derive_stable_id("community-board", base::unicode::to_lower_full(name)), name,
                    static_cast<std::uint32_t>(document.user_boards.size())};
  document.user_boards.push_back(board);
  return board.id;
}

// The item's checked file and its record as a community download.
base::Result<SoundRecord> community_record(const SoundboardLibraryPaths& locations, const SoundInfo& item) {
  // There are three outcomes: an error for a path that is refused, an empty value for a missing
  // file, or the resolved path.
  auto file = resolve_library_sound_path(locations.user_dir, item.path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return base::fail("A downloaded community sound file is missing");
  struct stat status{};
  if (::stat((*file)->c_str(), &status) != 0) return base::fail("A downloaded community sound file is unreadable");
  if (status.st_size == 0) return base::fail("A downloaded community sound file is empty");
  auto digest = sha256_file_hex(**file);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto source = find_community_pack_source(locations.community_pack_sources, item);
  if (!source) return base::fail("A downloaded sound is not in the community catalogue");
  return sound_record_from_sound_info(item, CommunityDownloadSource{.provider = source->provider,
                                                                    .canonical_id = source->canonical_id,
                                                                    .revision = source->revision,
                                                                    .checksum_sha256 = std::move(*digest)});
}

// Removed bindings of sounds new to the library come back when neither their sound nor their
// combination has a binding; the rest stay removed, in their order.
void give_back_bindings(SoundboardOverlayV2& document, const std::set<std::string>& new_ids) {
  // The list is emptied first so that the loop can refill it with the bindings that stay removed
  // while it walks the old ones.
  std::vector<SoundboardBinding> removed = std::exchange(document.removed_bindings, {});
  for (SoundboardBinding& binding : removed) {
    // Also sees bindings given back earlier in this loop. If two removed bindings share a
    // combination, the first returns and the second stays removed.
    const bool taken = std::any_of(document.bindings.begin(), document.bindings.end(), [&](const SoundboardBinding& b) {
      return b.sound_id == binding.sound_id || b.combination == binding.combination;
    });
    if (new_ids.contains(binding.sound_id) && !taken) {
      document.bindings.push_back(std::move(binding));
    } else {
      document.removed_bindings.push_back(std::move(binding));
    }
  }
}

}  // namespace

base::Result<std::uint64_t> install_community_pack(const SoundboardLibraryPaths& locations, std::span<const SoundInfo> items) {
  const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
  auto catalogue = load_bundled_sound_catalogue(locations.bundled_catalogue_path);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  auto loaded = load_soundboard_library(locations, *catalogue);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->recovered_from_backup) return base::fail(recovered_refusal("installing sounds"));
  SoundboardOverlayV2& document = loaded->document;

  auto board_name = checked_board_name(kCommunityPackName);
  if (!board_name) return std::unexpected(std::move(board_name.error()));
  const std::string board_id = target_board_id(document, *catalogue, *board_name);

  // Holds ids of bundled and user sounds only. Community ids are left out because meeting one
  // again means the item is already installed, not that it conflicts.
  std::set<std::string> taken_ids;
  for (const SoundInfo& sound : catalogue->sounds) taken_ids.insert(sound.id);
  for (const SoundRecord& sound : document.user_sounds) taken_ids.insert(sound.id);

  std::uint64_t added = 0;
  std::set<std::string> new_ids;
  for (const SoundInfo& item : items) {
    const auto same_id = [&](const SoundRecord& record) { return record.id == item.id; };
    // Skipped items do not have their file checked, and their placements and bindings stay
    // untouched.
    if (std::any_of(document.community_sounds.begin(), document.community_sounds.end(), same_id)) continue;
    if (taken_ids.contains(item.id)) return base::fail("A community sound conflicts with an existing sound ID");
    auto record = community_record(locations, item);
    if (!record) return std::unexpected(std::move(record.error()));
    // Keeps an id from being listed as installed and uninstalled at once when a removed sound
    // comes back.
    std::erase_if(document.uninstalled_community_sounds, same_id);
    document.community_sounds.push_back(std::move(*record));
    // A placement on this board may already be in the document; adding a second would show the
    // sound twice.
    const bool placed = std::any_of(document.placements.begin(), document.placements.end(), [&](const SoundPlacement& p) {
      return p.sound_id == item.id && p.board_id == board_id;
    });
    if (!placed) {
      // Counts the placements already on this board, which puts the sound at its end: after four
      // sounds with orders 0 to 3 it gets 4. Sounds added earlier in this loop are counted too.
      const auto order = static_cast<std::uint32_t>(std::count_if(
          document.placements.begin(), document.placements.end(), [&](const SoundPlacement& p) { return p.board_id == board_id; }));
      document.placements.push_back(SoundPlacement{placement_id(item.id, board_id), item.id, board_id, order});
    }
    new_ids.insert(item.id);
    ++added;
  }
  // Has to follow the loop, which fills new_ids; bindings of sounds that were already installed
  // are not given back.
  give_back_bindings(document, new_ids);
  normalize_orders(document);
  // Saves even when nothing was added, since target_board_id may have created the board.
  if (auto saved = save_soundboard_library(locations, document); !saved) return std::unexpected(std::move(saved.error()));
  return added;
}

}  // namespace kivo::app
