// The resolved soundboard and the library view.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::soundboard_view_test {

namespace fs = std::filesystem;
using soundboard_testing::catalogue_sound;
using soundboard_testing::empty_document;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Four sounds over two boards, arranged so each rule has one subject: "pool" is pool-only,
// "coloured" carries a colour, icon and tags an override could disturb, and "hidden" exists to be
// hidden. "Memes" is listed twice to show that board names are merged, and "Classics" has no
// sound, so an empty board must survive too.
SoundLibrary two_board_catalogue() {
  SoundInfo pool = catalogue_sound("pool", "pool.wav", "Memes");
  pool.pool_only = true;
  SoundInfo coloured = catalogue_sound("coloured", "coloured.wav", "Memes");
  coloured.color = "#0f0";
  coloured.icon = "🎺";
  coloured.tags = {"brass"};
  return SoundLibrary{.sounds = {catalogue_sound("horn", "horn.wav"), coloured, pool, catalogue_sound("hidden", "h.wav")},
                      .boards = {"default", "Memes", "Memes", "Classics"}};
}

// Joining id and board lets one vector comparison check which sounds are present, their order and
// the board each resolved to.
std::vector<std::string> ids_of(const std::vector<SoundInfo>& sounds) {
  std::vector<std::string> ids;
  for (const SoundInfo& sound : sounds) ids.push_back(sound.id + "@" + sound.board);
  return ids;
}

TEST(SoundboardView, HiddenPoolOnlyOverridesAndBoards) {
  SoundboardOverlayV2 document = empty_document();
  // Hiding drops "hidden" from the result but not "pool": a pool-only sound stays in the resolved
  // list even when its id is hidden.
  document.hidden_bundled_sound_ids = {"hidden", "pool"};
  // Only the name is overridden, so the catalogue's colour and tags must come through unchanged.
  document.bundled_overrides["coloured"] = SoundOverride{.name = "Trumpet"};
  document.bundled_overrides["horn"] = SoundOverride{.color = std::optional<std::string>()};
  document.user_sounds = {user_sound("mine", "imports/mine.wav")};
  document.user_boards = {{"u2", "Later", 5}, {"u1", "Memes", 1}, {"u0", "First", 0}};
  // "mine" sits on two boards but is resolved to one. "First" wins both by board order (0 against
  // 5) and by placement order (1 against 3). The placement of "horn" on an unknown board is
  // ignored and the sound keeps "default".
  document.placements = {{"p1", "mine", "u2", 3}, {"p2", "mine", "u0", 1}, {"p3", "horn", "unknown", 0}};
  const SoundLibrary resolved = build_soundboard_view(two_board_catalogue(), document);
  EXPECT_EQ(ids_of(resolved.sounds), (std::vector<std::string>{"horn@default", "coloured@Memes", "pool@Memes", "mine@First"}));
  // Catalogue boards come first, with the repeated "Memes" dropped, then user boards by their
  // order: "First" (0) before "Later" (5). The user's "Memes" (1) adds no second entry.
  EXPECT_EQ(resolved.boards, (std::vector<std::string>{"default", "Memes", "Classics", "First", "Later"}));
  EXPECT_EQ(resolved.sounds[1].name, "Trumpet");
  EXPECT_EQ(resolved.sounds[1].color, "#0f0");
  EXPECT_EQ(resolved.sounds[1].tags, std::vector<std::string>{"brass"});
  EXPECT_EQ(resolved.sounds[0].color, std::nullopt);
}

// The resolved soundboard identifies boards by name, so two user boards called "Same" become one
// entry. The sound placed on the later of them falls back to "default" instead of appearing under
// the shared name.
TEST(SoundboardView, TwoUserBoardsOfOneName) {
  SoundboardOverlayV2 document = empty_document();
  document.user_boards = {{"second", "Same", 1}, {"first", "Same", 0}};
  document.user_sounds = {user_sound("a", "a.wav")};
  document.placements = {{"p", "a", "second", 0}};
  const SoundLibrary resolved = build_soundboard_view(SoundLibrary::empty(), document);
  EXPECT_EQ(resolved.boards, (std::vector<std::string>{"default", "Same"}));
  EXPECT_EQ(resolved.sounds[0].board, "default");
}

TEST(BuiltinPlacements, AddedAfterThoseAlreadyThere) {
  SoundboardOverlayV2 document = empty_document();
  document.placements = {{"p", "mine", "board-default", 0}};
  document.hidden_bundled_sound_ids = {"hidden"};
  // One existing placement plus three new ones: "horn" and "hidden" on the default board and
  // "coloured" on "Memes". Hiding a sound does not stop it getting a placement, while the
  // pool-only sound gets none.
  ensure_builtin_placements(two_board_catalogue().sounds, document);
  const std::string memes = derive_stable_id("bundled-board", "Memes");
  ASSERT_EQ(document.placements.size(), 4u);
  // The id is derived from sound id, NUL and board id. The length 18 (4 + 1 + 13) must be given,
  // since a plain C string would end at the NUL. The order is 1 because "p" already holds 0 on
  // that board.
  EXPECT_EQ(document.placements[1], (SoundPlacement{derive_stable_id("placement", std::string("horn\0board-default", 18)),
                                                    "horn", "board-default", 1}));
  EXPECT_EQ(document.placements[2].board_id, memes);
  EXPECT_EQ(document.placements[2].order, 0u);
  EXPECT_EQ(document.placements[3].sound_id, "hidden");
}

// Orders become consecutive from 0, separately for each board's placements: on "x", 2, 2 and 9
// turn into 0, 1 and 2, while the single one on "y" goes from 4 to 0. "p0" and "p1" tie at 2 and
// "p0" comes first although it was listed second, so ties do not follow input order.
TEST(NormalizeOrders, RenumbersBoardsAndEachBoardsPlacements) {
  SoundboardOverlayV2 document = empty_document();
  document.user_boards = {{"b", "B", 7}, {"a", "A", 3}, {"c", "C", 7}};
  document.placements = {{"p3", "s3", "x", 9}, {"p1", "s1", "x", 2}, {"p2", "s2", "y", 4}, {"p0", "s0", "x", 2}};
  normalize_orders(document);
  EXPECT_EQ(document.user_boards, (std::vector<BoardRecord>{{"a", "A", 0}, {"b", "B", 1}, {"c", "C", 2}}));
  EXPECT_EQ(document.placements, (std::vector<SoundPlacement>{
                                     {"p0", "s0", "x", 0}, {"p1", "s1", "x", 1}, {"p3", "s3", "x", 2}, {"p2", "s2", "y", 0}}));
}

class LibraryViewFiles : public soundboard_testing::SoundboardFolderTest {
 protected:
  // The base set-up runs first because the catalogue and sound paths are built from its folder.
  // Both catalogue sounds and "here.wav" get a file; "gone.wav" deliberately gets none.
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds": [{"id": "horn", "name": "Horn", "path": "horn.wav"},
                                   {"id": "pool", "name": "Pool", "path": "pool.wav", "poolOnly": true, "board": "Memes"}],
                        "boards": ["default", "Memes", "Memes"]})");
    write_file(bundled_dir() / "horn.wav", "x");
    write_file(bundled_dir() / "pool.wav", "x");
    write_file(user_dir() / "imports" / "here.wav", "x");
  }
  // Returns void because ASSERT_TRUE needs it; a failure here ends this helper, not the test that
  // called it.
  void save(const SoundboardOverlayV2& document) const {
    ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());
  }
};

TEST_F(LibraryViewFiles, ViewListsMissingFilesBoardsAndPlacements) {
  SoundboardOverlayV2 document = empty_document();
  document.user_sounds = {user_sound("here", "imports/here.wav"), user_sound("gone", "imports/gone.wav")};
  // "gone" is both pool-only and without a file: it is still listed, flagged as missing, but its
  // placement is not.
  document.user_sounds[1].pool_only = true;
  document.user_boards = {{"u1", "Mine", 0}, {"u2", "Yours", 1}};
  document.placements = {{"pg", "gone", "u1", 0}, {"ph", "here", "u2", 0}, {"px", "here", "nowhere", 1}};
  save(document);
  auto view = load_library_view(paths());
  ASSERT_TRUE(view.has_value()) << view.error().text();
  ASSERT_EQ(view->sounds.size(), 4u);
  EXPECT_FALSE(view->sounds[0].missing);
  EXPECT_EQ(view->sounds[0].source, "bundled");
  EXPECT_FALSE(view->sounds[2].missing);
  EXPECT_TRUE(view->sounds[3].missing);
  EXPECT_EQ(view->sounds[3].source, "user_import");
  std::vector<std::string> boards;
  for (const LibraryBoardView& board : view->boards) boards.push_back(board.id + "/" + std::to_string(board.order));
  // Orders run on across both kinds of board: the built-in ones take 0 and 1, so the user boards
  // stored as 0 and 1 appear as 2 and 3.
  EXPECT_EQ(boards, (std::vector<std::string>{"board-default/0", derive_stable_id("bundled-board", "Memes") + "/1", "u1/2",
                                              "u2/3"}));
  std::vector<std::string> placements;
  for (const LibraryPlacementView& placement : view->placements) placements.push_back(placement.id);
  // The built-in horn gets its placement in memory; the pool-only sound's and the unknown board's stay out.
  const std::string horn = derive_stable_id("placement", std::string("horn\0board-default", 18));
  EXPECT_EQ(placements, (std::vector<std::string>{horn, "ph"}));
  // Loading the view does not write back: the file keeps its three placements, including the two
  // the view leaves out.
  EXPECT_EQ(read_library_document(locations().library_path).value()->placements.size(), 3u);

  // One element of each list is enough to pin the exact text, key order included. The catalogue
  // entry gave no icon, category or colour, so this also fixes what they become: "", "general" and
  // null.
  EXPECT_EQ(library_view_json(LibraryView{.sounds = {view->sounds[0]}, .boards = {view->boards[0]}, .placements = {view->placements[0]}}),
            R"({"sounds":[{"poolOnly":false,"id":"horn","name":"Horn","path":"horn.wav","icon":"","category":"general",)"
            R"("tags":[],"color":null,"source":"bundled","missing":false}],)"
            R"("boards":[{"id":"board-default","name":"default","kind":"system","order":0,"mutable":false}],)"
            R"("placements":[{"id":")" + horn + R"(","soundId":"horn","boardId":"board-default","order":0}]})");
}

// Unlike the resolved soundboard, the library view keeps boards apart by id, so both are listed
// after the default board, sorted by order.
TEST_F(LibraryViewFiles, TwoUserBoardsOfOneNameAreBothListed) {
  SoundboardOverlayV2 document = empty_document();
  document.user_boards = {{"u2", "Same", 1}, {"u1", "Same", 0}};
  auto view = build_library_view(locations(), SoundLibrary::empty(), document);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->boards.size(), 3u);
  EXPECT_EQ(view->boards[1].id, "u1");
  EXPECT_EQ(view->boards[2].id, "u2");
  EXPECT_TRUE(view->boards[2].is_mutable);
}

TEST_F(LibraryViewFiles, PathLeavingItsFolderFailsTheView) {
  write_file(folder_ / "outside.wav", "x");
  // The link itself lies in the user folder and its target exists, so only a check that follows
  // links can notice the escape. One such sound fails the whole view instead of being marked
  // missing.
  fs::create_symlink(folder_ / "outside.wav", user_dir() / "escape.wav");
  SoundboardOverlayV2 document = empty_document();
  document.user_sounds = {user_sound("escape", "escape.wav")};
  save(document);
  auto view = load_library_view(paths());
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().text(), "Sound path is outside the approved library root");
  const commands::Outcome outcome = reply_with_library_view(view);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), base::json::Value("Sound path is outside the approved library root"));
}

// "horn.wav" exists in both folders and the user's copy wins; "pool.wav" is found only in the
// bundled one. Expected paths are canonical to match the resolved result. "../x.wav" does not
// exist either, yet it is reported as outside the root, not as missing.
TEST_F(LibraryViewFiles, SoundFilesPreferTheUserFolder) {
  write_file(user_dir() / "horn.wav", "user");
  EXPECT_EQ(resolve_sound_file(paths(), "horn.wav").value(), fs::canonical(user_dir() / "horn.wav"));
  EXPECT_EQ(resolve_sound_file(paths(), "pool.wav").value(), fs::canonical(bundled_dir() / "pool.wav"));
  EXPECT_EQ(resolve_sound_file(paths(), "none.wav").error().text(), "Sound file is missing from the local library");
  EXPECT_EQ(resolve_sound_file(paths(), "../x.wav").error().text(), "Sound path is outside the approved library root");
}

}  // namespace kivo::app::soundboard_view_test
