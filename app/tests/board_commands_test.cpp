// Board and placement changes through their library transactions.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/board_commands.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::board_commands_test {

using soundboard_testing::empty_document;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Each test starts from the same small library on disk, runs the real commands against it and
// reads the file back, so what is checked is what was saved, not only the view a command returned.
class BoardCommandsTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.wav","board":"Classics"}],"boards":["default","Classics"]})");
    SoundboardOverlayV2 document = empty_document();
    document.user_sounds = {user_sound("a", "a.wav"), user_sound("b", "b.wav"), user_sound("c", "c.wav")};
    document.user_boards = {{"u1", "One", 0}, {"u2", "Two", 1}, {"u3", "Three", 2}};
    // Sound a sits on two boards, while b is only on board-default and c only on u1; u2 and u3
    // start empty. The tests lean on this: a may leave u1, but b may not leave board-default.
    // Orders count from 0 within each board, so u1 reads c, a.
    document.placements = {{placement_id("a", "board-default"), "a", "board-default", 0},
                           {placement_id("b", "board-default"), "b", "board-default", 1},
                           {placement_id("c", "u1"), "c", "u1", 0},
                           {placement_id("a", "u1"), "a", "u1", 1}};
    store(document);
  }
  // Writes the library file directly, without going through a command, so the starting state does
  // not depend on the code under test.
  void store(const SoundboardOverlayV2& document) const {
    write_file(locations().library_path, serialize_library_document(document).value());
  }
  // Parses the file anew on every call, so a value taken before a command stays a snapshot of the
  // earlier state.
  SoundboardOverlayV2 stored() const { return read_library_document(locations().library_path).value().value(); }

  // Board ids in display order. The position in the stored list need not follow the order field,
  // hence the sort on a copy.
  std::vector<std::string> board_order() const {
    std::vector<BoardRecord> boards = stored().user_boards;
    std::stable_sort(boards.begin(), boards.end(), [](const BoardRecord& x, const BoardRecord& y) { return x.order < y.order; });
    std::vector<std::string> ids;
    for (const BoardRecord& board : boards) ids.push_back(board.id);
    return ids;
  }
  // Sound ids on one board, by their order there. An unknown board gives an empty list just as an
  // empty board does, so an empty result alone does not show that the board exists.
  std::vector<std::string> sounds_on(const std::string& board_id) const {
    std::vector<SoundPlacement> placements;
    for (const SoundPlacement& p : stored().placements) {
      if (p.board_id == board_id) placements.push_back(p);
    }
    std::stable_sort(placements.begin(), placements.end(), [](const SoundPlacement& x, const SoundPlacement& y) { return x.order < y.order; });
    std::vector<std::string> ids;
    for (const SoundPlacement& p : placements) ids.push_back(p.sound_id);
    return ids;
  }
};

TEST_F(BoardCommandsTest, RefusalsSaveNothing) {
  std::string wide;
  // The euro sign takes three bytes in UTF-8, so this name is 21 characters but 63 bytes: under 60
  // by one count and over it by the other.
  for (int i = 0; i < 21; ++i) wide += "€";
  struct Case {
    const char* name;
    std::function<base::Result<LibraryView>()> run;
    std::string want;
  };
  // The lambdas below capture by reference, so p and wide have to outlive the case table.
  const platform::Paths p = paths();
  const std::vector<Case> cases = {
      {"blank name", [&] { return create_board(p, " \t "); }, "Board name cannot be empty"},
      {"61 characters", [&] { return create_board(p, std::string(61, 'x')); }, "Board name must be 60 characters or fewer"},
      {"DEFAULT", [&] { return create_board(p, "DEFAULT"); }, "A board with that name already exists"},
      {"built-in name in other case", [&] { return create_board(p, "classics"); }, "A board with that name already exists"},
      {"user board name", [&] { return create_board(p, "  two "); }, "A board with that name already exists"},
      {"21 three-byte characters pass the name check, not the save", [&] { return create_board(p, wide); },
       "Soundboard library contains an invalid or duplicate board"},
      {"rename default board", [&] { return rename_board(p, "board-default", "Fresh"); }, "Only your own boards can be renamed"},
      {"reorder unknown", [&] { return reorder_board(p, "nope", 0); }, "Only your own boards can be reordered"},
      {"delete onto itself", [&] { return delete_board(p, "u1", "u1"); }, "Choose a different valid destination board"},
      {"delete onto unknown", [&] { return delete_board(p, "u1", "gone"); }, "Choose a different valid destination board"},
      {"delete built-in", [&] { return delete_board(p, "board-default", "u1"); }, "Only your own boards can be deleted"},
      {"add unknown sound", [&] { return add_sound_to_board(p, "zzz", "u2"); }, "The selected sound no longer exists"},
      {"add to unknown board", [&] { return add_sound_to_board(p, "b", "gone"); }, "The selected board no longer exists"},
      {"add twice", [&] { return add_sound_to_board(p, "c", "u1"); }, "That sound is already on this board"},
      {"remove from only board", [&] { return remove_sound_from_board(p, "b", "board-default"); }, "A sound must stay on at least one board"},
      {"remove from a board it is not on", [&] { return remove_sound_from_board(p, "a", "u2"); }, "That sound is not on the selected board"},
      {"reorder on empty board", [&] { return reorder_sound(p, "a", "u3", 0); }, "That sound is not on the selected board"},
  };
  // Taken once for the whole table: the cases share one library, so a refusal that saved something
  // would fail its own comparison and those after it.
  const SoundboardOverlayV2 before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = c.run();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message, c.want);
    // Compares parsed documents, so it covers boards, placements and sounds alike, but not the
    // formatting of the file.
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(BoardCommandsTest, CreateAndRename) {
  auto created = create_board(paths(), "  Late   night ");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const BoardRecord made = stored().user_boards.back();
  // Outer spaces are dropped and the inner run of three becomes one.
  EXPECT_EQ(made.name, "Late night");
  // The boards from the setup hold orders 0, 1 and 2, so a new one goes last with 3.
  EXPECT_EQ(made.order, 3u);
  // Names are compared without regard to case, so this passes only if a board is not counted as a
  // duplicate of itself.
  ASSERT_TRUE(rename_board(paths(), made.id, "LATE NIGHT").has_value());
  EXPECT_EQ(stored().user_boards.back().name, "LATE NIGHT");
  // Sixty characters is the longest name accepted; the refusal table covers 61.
  ASSERT_TRUE(create_board(paths(), std::string(60, 'y')).has_value());
}

TEST_F(BoardCommandsTest, ReorderBoardsClampsTheTarget) {
  // With three boards the last position is 2, so 99 lands there and the other two move up.
  ASSERT_TRUE(reorder_board(paths(), "u1", 99).has_value());
  EXPECT_EQ(board_order(), (std::vector<std::string>{"u2", "u3", "u1"}));
  ASSERT_TRUE(reorder_board(paths(), "u1", 0).has_value());
  EXPECT_EQ(board_order(), (std::vector<std::string>{"u1", "u2", "u3"}));
}

TEST_F(BoardCommandsTest, DeleteMovesSoundsOnceOntoTheDestination) {
  ASSERT_TRUE(delete_board(paths(), "u1", "board-default").has_value());
  EXPECT_EQ(board_order(), (std::vector<std::string>{"u2", "u3"}));
  // u1 held c and a. Since a is already on the destination, only c is appended behind a and b.
  EXPECT_EQ(sounds_on("board-default"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(sounds_on("u1").empty());
}

TEST_F(BoardCommandsTest, PlaceMoveAndTakeOff) {
  ASSERT_TRUE(add_sound_to_board(paths(), "b", "u1").has_value());
  EXPECT_EQ(sounds_on("u1"), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_TRUE(reorder_sound(paths(), "b", "u1", 0).has_value());
  EXPECT_EQ(sounds_on("u1"), (std::vector<std::string>{"b", "c", "a"}));
  // Allowed because a is still on board-default; the remaining sounds keep their relative order.
  ASSERT_TRUE(remove_sound_from_board(paths(), "a", "u1").has_value());
  EXPECT_EQ(sounds_on("u1"), (std::vector<std::string>{"b", "c"}));
  // Built-in sounds get their stored placements with the change.
  ASSERT_TRUE(add_sound_to_board(paths(), "horn", "u2").has_value());
  // The setup stores no placement for horn, so this one was written by adding it to u2. The id of
  // a built-in board is derived from its name, which is why the test computes it.
  EXPECT_EQ(sounds_on(derive_stable_id("bundled-board", "Classics")), std::vector<std::string>{"horn"});
}

TEST_F(BoardCommandsTest, RecoveredLibraryIsRefusedWithEachAction) {
  // A valid backup beside an unreadable library makes the load fall back to the backup. That
  // backup is empty, so u1 and sound a do not exist in it: the recovery refusal has to come before
  // the lookups, or these calls would report a missing board or sound instead.
  write_file(locations().backup_path, serialize_library_document(empty_document()).value());
  write_file(locations().library_path, "{not json");
  const std::string prefix = "Soundboard metadata was recovered from backup; repair it before ";
  EXPECT_EQ(create_board(paths(), "X").error().message, prefix + "creating boards");
  EXPECT_EQ(rename_board(paths(), "u1", "X").error().message, prefix + "renaming boards");
  EXPECT_EQ(reorder_board(paths(), "u1", 0).error().message, prefix + "reordering boards");
  EXPECT_EQ(delete_board(paths(), "u1", "board-default").error().message, prefix + "deleting boards");
  // Adding and removing a sound share one wording, while reordering sounds has its own.
  EXPECT_EQ(add_sound_to_board(paths(), "a", "u2").error().message, prefix + "changing boards");
  EXPECT_EQ(remove_sound_from_board(paths(), "a", "u1").error().message, prefix + "changing boards");
  EXPECT_EQ(reorder_sound(paths(), "a", "u1", 0).error().message, prefix + "reordering sounds");
}

}  // namespace kivo::app::board_commands_test
