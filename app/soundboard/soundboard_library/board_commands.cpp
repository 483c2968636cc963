/*
 * Creates, renames, reorders and deletes the user's own boards, and changes which sounds lie on a
 * board and in what order. The commands share one path: change_boards runs a lambda on the loaded
 * document inside a library transaction, the lambda edits that document in place or returns the
 * message that refuses the change, and the reply is a view built from the same document. Boards
 * and sounds are tied together by placements, one for each pair of sound and board. The commands
 * that work on a single sound first call ensure_builtin_placements, because their tests read the
 * document's placements.
 */
#include "app/soundboard/soundboard_library/board_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_validation.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. Only A
// to Z are folded; other bytes must be identical.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A changing board transaction whose reply is the view of the saved document.
template <class Change>
base::Result<LibraryView> change_boards(const platform::Paths& paths, std::string_view action_phrase, Change&& change) {
  return change_library(paths, action_phrase, std::forward<Change>(change), [](LibraryTransaction& transaction) {
    return build_library_view(transaction.locations, transaction.catalogue, transaction.loaded.document);
  });
}

// Sorting by `order` has to be stable: boards with equal numbers keep their present sequence
// instead of changing places at random.
void stable_sort_boards(std::vector<BoardRecord>& boards) {
  std::stable_sort(boards.begin(), boards.end(), [](const BoardRecord& a, const BoardRecord& b) { return a.order < b.order; });
}

}  // namespace

// The checks apply to the normalised name, which is also what gets stored. Length is counted in
// Unicode scalars, not bytes, so a normalised name of 60 two-byte letters, 120 bytes long, still
// fits a limit of 60.
base::Result<std::string> checked_board_name(std::string_view name) {
  std::string normalised = normalize_board_name(name);
  if (normalised.empty()) return base::fail("Board name cannot be empty");
  if (base::unicode::scalar_count(normalised) > kBoardNameMaxScalars) return base::fail("Board name must be 60 characters or fewer");
  return normalised;
}

// Expects a name that has been through checked_board_name, since only case is evened out here.
// `left_out` is the id of the board being renamed: without it, changing "music" to "Music" would
// collide with the board's own record.
base::Result<void> check_board_name_available(std::string_view name, const std::vector<std::string>& builtin_boards,
                                              const std::vector<BoardRecord>& user_boards,
                                              std::optional<std::string_view> left_out) {
  const auto taken = [] { return base::fail("A board with that name already exists"); };
  // The default board's name is refused in any ASCII case, whether or not the builtin list
  // contains it.
  if (name.size() == 7 && ascii_equal_ignoring_case(name, "default")) return taken();
  const std::string lowered = base::unicode::to_lower_full(name);
  for (const std::string& builtin : builtin_boards) {
    if (base::unicode::to_lower_full(builtin) == lowered) return taken();
  }
  for (const BoardRecord& board : user_boards) {
    if (left_out && board.id == *left_out) continue;
    if (base::unicode::to_lower_full(board.name) == lowered) return taken();
  }
  return {};
}

// A builtin board has no stored id; it is derived from the name, so a different derivation here
// would make its placements look foreign. The default board has a fixed id instead, which is why
// its name is skipped.
std::set<std::string> known_board_ids(const std::vector<std::string>& builtin_boards, const std::vector<BoardRecord>& user_boards) {
  std::set<std::string> ids{std::string(kDefaultBoardId)};
  for (const std::string& name : builtin_boards) {
    if (name != kDefaultBoardName) ids.insert(derive_stable_id("bundled-board", name));
  }
  for (const BoardRecord& board : user_boards) ids.insert(board.id);
  return ids;
}

base::Result<LibraryView> create_board(const platform::Paths& paths, std::string_view name) {
  return change_boards(paths, "creating boards", [&](LibraryTransaction& t) -> base::Result<void> {
    auto normalised = checked_board_name(name);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    auto& boards = t.loaded.document.user_boards;
    if (auto free = check_board_name_available(*normalised, t.catalogue.boards, boards); !free) return free;
    // The size is read before the push, so the new board gets the number after the last one when
    // orders run from 0: with three boards it gets 3.
    boards.push_back(BoardRecord{base::uuid_v4(), std::move(*normalised), static_cast<std::uint32_t>(boards.size())});
    return {};
  });
}

base::Result<LibraryView> rename_board(const platform::Paths& paths, std::string_view board_id, std::string_view name) {
  return change_boards(paths, "renaming boards", [&](LibraryTransaction& t) -> base::Result<void> {
    auto normalised = checked_board_name(name);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    auto& boards = t.loaded.document.user_boards;
    // The name is checked before the board is looked up, so a bad name is reported even when the
    // id is not one of the user's boards.
    if (auto free = check_board_name_available(*normalised, t.catalogue.boards, boards, board_id); !free) return free;
    const auto board = std::find_if(boards.begin(), boards.end(), [&](const BoardRecord& b) { return b.id == board_id; });
    if (board == boards.end()) return base::fail("Only your own boards can be renamed");
    // Only the name changes. Placements refer to the board by id and so remain attached to it.
    board->name = std::move(*normalised);
    return {};
  });
}

// The target index counts positions in the list without the moved board. With Work, Games, Music
// and Film, moving Work to 2 leaves Games, Music, Film and gives Games, Music, Work, Film.
base::Result<LibraryView> reorder_board(const platform::Paths& paths, std::string_view board_id, std::uint64_t target_index) {
  return change_boards(paths, "reordering boards", [&](LibraryTransaction& t) -> base::Result<void> {
    auto& boards = t.loaded.document.user_boards;
    stable_sort_boards(boards);
    const auto board = std::find_if(boards.begin(), boards.end(), [&](const BoardRecord& b) { return b.id == board_id; });
    if (board == boards.end()) return base::fail("Only your own boards can be reordered");
    // Taken out before the erase, which invalidates the iterator.
    BoardRecord moved = std::move(*board);
    boards.erase(board);
    // Clamped in 64 bits before the cast, so a huge index means the end of the list and is not cut
    // down to a small number.
    const std::size_t position = static_cast<std::size_t>(std::min<std::uint64_t>(target_index, boards.size()));
    boards.insert(boards.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
    // The new sequence must be written into `order`, because a later sort goes by that number and
    // would otherwise undo the move.
    for (std::size_t i = 0; i < boards.size(); ++i) boards[i].order = static_cast<std::uint32_t>(i);
    normalize_orders(t.loaded.document);
    return {};
  });
}

base::Result<LibraryView> delete_board(const platform::Paths& paths, std::string_view board_id,
                                       std::string_view destination_board_id) {
  return change_boards(paths, "deleting boards", [&](LibraryTransaction& t) -> base::Result<void> {
    SoundboardOverlayV2& document = t.loaded.document;
    auto& boards = document.user_boards;
    const auto board = std::find_if(boards.begin(), boards.end(), [&](const BoardRecord& b) { return b.id == board_id; });
    if (board == boards.end()) return base::fail("Only your own boards can be deleted");
    // The board to be deleted is still in the list and would count as known, so it needs the
    // separate comparison.
    if (destination_board_id == board_id ||
        !known_board_ids(t.catalogue.boards, boards).contains(std::string(destination_board_id))) {
      return base::fail("Choose a different valid destination board");
    }
    boards.erase(board);
    // Starts with the sounds already on the destination and grows as others move there, so no
    // sound ends up on it twice. If the deleted board holds Bell and Horn and the destination
    // holds Horn, Bell moves and the deleted board's Horn placement is dropped.
    std::set<std::string> on_destination;
    for (const SoundPlacement& placement : document.placements) {
      if (placement.board_id == destination_board_id) on_destination.insert(placement.sound_id);
    }
    std::vector<SoundPlacement> kept;
    for (SoundPlacement& placement : document.placements) {
      if (placement.board_id != board_id) {
        kept.push_back(std::move(placement));
      } else if (on_destination.insert(placement.sound_id).second) {
        // A placement's id is made from its sound and board, so a moved one needs a new id. The
        // largest order value ranks it behind the sounds already there when normalize_orders is
        // called.
        kept.push_back(SoundPlacement{placement_id(placement.sound_id, destination_board_id), placement.sound_id,
                                      std::string(destination_board_id), std::numeric_limits<std::uint32_t>::max()});
      }
    }
    // The loop has moved entries out of the old vector, so it must be replaced before
    // normalize_orders reads it.
    document.placements = std::move(kept);
    normalize_orders(document);
    return {};
  });
}

base::Result<LibraryView> add_sound_to_board(const platform::Paths& paths, std::string_view sound_id, std::string_view board_id) {
  return change_boards(paths, "changing boards", [&](LibraryTransaction& t) -> base::Result<void> {
    SoundboardOverlayV2& document = t.loaded.document;
    ensure_builtin_placements(t.catalogue.sounds, document);
    // The sound is looked up in the combined view of catalogue and document, so both sources of
    // sounds count.
    const SoundLibrary resolved = build_soundboard_view(t.catalogue, document);
    if (std::none_of(resolved.sounds.begin(), resolved.sounds.end(), [&](const SoundInfo& s) { return s.id == sound_id; })) {
      return base::fail("The selected sound no longer exists");
    }
    if (!known_board_ids(t.catalogue.boards, document.user_boards).contains(std::string(board_id))) {
      return base::fail("The selected board no longer exists");
    }
    // Counts the placements on the board during the duplicate search, and the count becomes the
    // new sound's order: with orders 0 to 2 in use, it gets 3.
    std::uint32_t on_board = 0;
    for (const SoundPlacement& placement : document.placements) {
      if (placement.sound_id == sound_id && placement.board_id == board_id) return base::fail("That sound is already on this board");
      if (placement.board_id == board_id) ++on_board;
    }
    document.placements.push_back(
        SoundPlacement{placement_id(sound_id, board_id), std::string(sound_id), std::string(board_id), on_board});
    return {};
  });
}

base::Result<LibraryView> remove_sound_from_board(const platform::Paths& paths, std::string_view sound_id,
                                                  std::string_view board_id) {
  return change_boards(paths, "changing boards", [&](LibraryTransaction& t) -> base::Result<void> {
    SoundboardOverlayV2& document = t.loaded.document;
    ensure_builtin_placements(t.catalogue.sounds, document);
    auto& placements = document.placements;
    const auto count = std::count_if(placements.begin(), placements.end(), [&](const SoundPlacement& p) { return p.sound_id == sound_id; });
    // Counts the sound's placements on all boards, and comes first: a sound with one placement
    // gets this message even if the board named is a different one. With two placements and a
    // third board named, the next test answers instead.
    if (count < 2) return base::fail("A sound must stay on at least one board");
    const auto removed = std::erase_if(placements, [&](const SoundPlacement& p) { return p.sound_id == sound_id && p.board_id == board_id; });
    if (removed == 0) return base::fail("That sound is not on the selected board");
    normalize_orders(document);
    return {};
  });
}

base::Result<LibraryView> reorder_sound(const platform::Paths& paths, std::string_view sound_id, std::string_view board_id,
                                        std::uint64_t target_index) {
  return change_boards(paths, "reordering sounds", [&](LibraryTransaction& t) -> base::Result<void> {
    SoundboardOverlayV2& document = t.loaded.document;
    ensure_builtin_placements(t.catalogue.sounds, document);
    // These are copies, used only to work out the new sequence; the document's own entries get
    // their numbers in the loop below.
    std::vector<SoundPlacement> on_board;
    for (const SoundPlacement& placement : document.placements) {
      if (placement.board_id == board_id) on_board.push_back(placement);
    }
    std::stable_sort(on_board.begin(), on_board.end(), [](const SoundPlacement& a, const SoundPlacement& b) { return a.order < b.order; });
    const auto found = std::find_if(on_board.begin(), on_board.end(), [&](const SoundPlacement& p) { return p.sound_id == sound_id; });
    if (found == on_board.end()) return base::fail("That sound is not on the selected board");
    SoundPlacement moved = std::move(*found);
    on_board.erase(found);
    const std::size_t position = static_cast<std::size_t>(std::min<std::uint64_t>(target_index, on_board.size()));
    on_board.insert(on_board.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
    // Each entry takes the position of its copy, matched by placement id. With Bell, Horn and Drum
    // at 0, 1 and 2, moving Drum to 0 gives Drum 0, Bell 1, Horn 2. The search succeeds because
    // every placement of this board was copied.
    for (SoundPlacement& placement : document.placements) {
      if (placement.board_id != board_id) continue;
      const auto at = std::find_if(on_board.begin(), on_board.end(), [&](const SoundPlacement& p) { return p.id == placement.id; });
      placement.order = static_cast<std::uint32_t>(at - on_board.begin());
    }
    normalize_orders(document);
    return {};
  });
}

}  // namespace kivo::app
