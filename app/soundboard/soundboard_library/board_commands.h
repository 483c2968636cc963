#pragma once
// Boards and placements: creating, renaming, reordering and deleting user boards, and placing,
// removing and reordering sounds on boards.
//
//   auto view = create_board(paths, "  Memes   night ");   // stored as "Memes night"
//   auto view = reorder_sound(paths, "user-…", "board-default", 0);
//
// Each changing function is one library transaction (library_loading.h): it refuses a document
// recovered from its backup, checks, changes, saves and replies with the library view built from
// the saved document. Callers do not hold the library lock; none takes the shortcut lock. Blocks
// on the disk.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::size_t kBoardNameMaxScalars = 60;

// normalize_board_name (library_validation.h) with its bounds. Errors: "Board name cannot be
// empty", "Board name must be 60 characters or fewer".
base::Result<std::string> checked_board_name(std::string_view name);

// "A board with that name already exists" for "default" in any ASCII case, or a built-in or user
// board (other than `left_out`) of the same lower-cased name.
base::Result<void> check_board_name_available(std::string_view name, const std::vector<std::string>& builtin_boards,
                                              const std::vector<BoardRecord>& user_boards,
                                              std::optional<std::string_view> left_out = std::nullopt);

// "board-default", the ids of the built-in boards other than "default", every user board's id.
std::set<std::string> known_board_ids(const std::vector<std::string>& builtin_boards,
                                      const std::vector<BoardRecord>& user_boards);

base::Result<LibraryView> create_board(const platform::Paths& paths, std::string_view name);
base::Result<LibraryView> rename_board(const platform::Paths& paths, std::string_view board_id, std::string_view name);
base::Result<LibraryView> reorder_board(const platform::Paths& paths, std::string_view board_id, std::uint64_t target_index);
base::Result<LibraryView> delete_board(const platform::Paths& paths, std::string_view board_id,
                                       std::string_view destination_board_id);
base::Result<LibraryView> add_sound_to_board(const platform::Paths& paths, std::string_view sound_id, std::string_view board_id);
base::Result<LibraryView> remove_sound_from_board(const platform::Paths& paths, std::string_view sound_id,
                                                  std::string_view board_id);
base::Result<LibraryView> reorder_sound(const platform::Paths& paths, std::string_view sound_id, std::string_view board_id,
                                        std::uint64_t target_index);

}  // namespace kivo::app
