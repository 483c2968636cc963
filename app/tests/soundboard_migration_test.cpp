// The migration of the older library file.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/legacy_migration.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::soundboard_migration_test {

namespace fs = std::filesystem;
using soundboard_testing::catalogue_sound;
using soundboard_testing::write_file;

// Tests how an older library is turned into the current document, by calling the migration
// directly with values built in memory. Each test sets up the catalogue, the older library and,
// where it matters, files in the user folder, since the outcome for an entry can depend on whether
// its file exists. The migration then sorts entries into user sounds, community sounds, changes to
// built-in sounds or warnings, and derives boards and placements from them. Expected ids are
// computed with the same stable id function.
class LegacyMigration : public soundboard_testing::SoundboardFolderTest {
 protected:
  // The base SetUp comes first, then the user folder is created, so the migration finds an
  // existing folder even in tests that write no file.
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    fs::create_directories(user_dir());
  }
  // Reads catalogue_ at the time of the call, so a test must change it before migrating.
  base::Result<SoundboardOverlayV2> migrate(const SoundLibrary& legacy) const {
    return migrate_legacy_sound_library(user_dir(), catalogue_, legacy, community_pack_sources());
  }
  // The zero byte keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would give the
  // same id. It is built with a count because the literal "\0" would append nothing.
  static std::string placement_id(const std::string& sound, const std::string& board) {
    return derive_stable_id("placement", sound + std::string(1, '\0') + board);
  }
  SoundLibrary catalogue_{.sounds = {}, .boards = {"default"}};
};

TEST_F(LegacyMigration, EmptyOlderLibrary) {
  auto document = migrate(SoundLibrary::empty());
  ASSERT_TRUE(document.has_value());
  // A freshly migrated document starts with this flag set, so the loader has no situation media
  // left to convert in it.
  EXPECT_TRUE(document->situation_media_migrated);
  EXPECT_TRUE(document->legacy_migration_completed);
  EXPECT_EQ(document->schema_version, 2u);
  EXPECT_TRUE(document->user_sounds.empty() && document->user_boards.empty() && document->migration_warnings.empty());
}

TEST_F(LegacyMigration, UserSoundsKeepTheirIdsAndKnowWhetherTheirFileWasThere) {
  write_file(user_dir() / "here.mp3", "x");
  // Only the first file exists. The second path has a backslash, which must still split into
  // folder and file name.
  SoundLibrary legacy{.sounds = {catalogue_sound("a", "here.mp3"), catalogue_sound("b", "gone\\missing.mp3")},
                      .boards = {"default"}};
  auto document = migrate(legacy);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  ASSERT_EQ(document->user_sounds.size(), 2u);
  EXPECT_EQ(document->user_sounds[0].id, "a");
  EXPECT_FALSE(std::get<UserImportSource>(document->user_sounds[0].source).legacy_unverified);
  EXPECT_EQ(std::get<UserImportSource>(document->user_sounds[0].source).original_filename, "here.mp3");
  // A missing file does not drop the sound; it is marked as unverified. The original name is the
  // part after the last separator, while the relative path keeps the spelling of the older
  // library.
  EXPECT_TRUE(std::get<UserImportSource>(document->user_sounds[1].source).legacy_unverified);
  EXPECT_EQ(std::get<UserImportSource>(document->user_sounds[1].source).original_filename, "missing.mp3");
  EXPECT_EQ(document->user_sounds[1].relative_path, "gone\\missing.mp3");
  // The board name "default" becomes the fixed id board-default, and orders count up from 0 in the
  // sequence of the older list.
  EXPECT_EQ(document->placements, (std::vector<SoundPlacement>{{placement_id("a", "board-default"), "a", "board-default", 0},
                                                               {placement_id("b", "board-default"), "b", "board-default", 1}}));
}

TEST_F(LegacyMigration, LooseFilesAreTakenInAfterTheListedSounds) {
  // Each name probes one rule: an upper-case extension is accepted, .aac is not, ".wav" has no
  // name before its extension, listed.ogg is already in the library, deep.wav lies in a subfolder
  // and folder.mp3 is a directory.
  write_file(user_dir() / "A_b-c.WAV", "x");
  write_file(user_dir() / "x.aac", "x");
  write_file(user_dir() / ".wav", "x");
  write_file(user_dir() / "listed.ogg", "x");
  write_file(user_dir() / "sub" / "deep.wav", "x");
  fs::create_directories(user_dir() / "folder.mp3");
  write_file(user_dir() / "Zed.flac", "x");
  SoundLibrary legacy{.sounds = {catalogue_sound("listed", "listed.ogg")}, .boards = {}};
  auto document = migrate(legacy);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  std::vector<std::string> paths;
  for (const SoundRecord& sound : document->user_sounds) paths.push_back(sound.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"listed.ogg", "A_b-c.WAV", "Zed.flac"}));
  const SoundRecord& loose = document->user_sounds[1];
  // Derived from the whole file name with its extension, so migrating the same folder again gives
  // the same id.
  EXPECT_EQ(loose.id, derive_stable_id("legacy-loose", "A_b-c.WAV"));
  // The extension is cut off and "_" and "-" become spaces, which turns A_b-c.WAV into "A b c".
  EXPECT_EQ(loose.name, "A b c");
  EXPECT_EQ(document->placements[1].board_id, "board-default");
  // Loose files go to the default board and continue its count: the listed sound has order 0, so
  // the first loose one gets 1.
  EXPECT_EQ(document->placements[1].order, 1u);
}

TEST_F(LegacyMigration, EntriesLeftOutWithWarnings) {
  catalogue_.sounds = {catalogue_sound("builtin", "builtin.wav")};
  // The first "dup" is kept and only its repetition is warned about, so four entries give three
  // warnings. An id of blanks counts as empty.
  SoundLibrary legacy{.sounds = {catalogue_sound("abs", "/etc/passwd"), catalogue_sound("dup", "d1.wav"),
                                 catalogue_sound("dup", "d2.wav"), catalogue_sound("  ", "blank.wav")},
                      .boards = {}};
  auto document = migrate(legacy);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(document->migration_warnings,
            (std::vector<LegacyMigrationWarning>{{"abs", "unsafe_legacy_path"},
                                                 {"dup", "duplicate_or_empty_sound_id"},
                                                 {"  ", "duplicate_or_empty_sound_id"}}));
  // The same bad path under a built-in sound's id is not skipped with a warning but fails the
  // whole migration.
  legacy.sounds = {catalogue_sound("builtin", "/etc/passwd")};
  EXPECT_EQ(migrate(legacy).error().text(), "Sound path is outside the approved library root");
}

TEST_F(LegacyMigration, BuiltInSoundsBecomeOverridesOrHiddenIds) {
  SoundInfo builtin = catalogue_sound("builtin", "builtin.wav", "Memes");
  builtin.color = "#f00";
  catalogue_.sounds = {builtin, catalogue_sound("plain", "plain.wav")};
  catalogue_.boards = {"default", "Memes"};

  // An entry equal to the catalogue's must leave no override. The others differ in the name alone,
  // or in the name and the removed colour.
  SoundInfo same = builtin;
  SoundInfo renamed = catalogue_sound("plain", "plain.wav");
  renamed.name = "Other";
  SoundInfo no_colour = builtin;
  no_colour.id = "builtin";
  no_colour.color.reset();
  no_colour.name = "Another";
  {
    auto document = migrate(SoundLibrary{.sounds = {same, renamed}, .boards = {}});
    ASSERT_TRUE(document.has_value()) << document.error().text();
    EXPECT_FALSE(document->bundled_overrides.contains("builtin"));
    // Only the changed field is stored, so the rest still comes from the catalogue.
    EXPECT_EQ(document->bundled_overrides.at("plain"), SoundOverride{.name = "Other"});
    EXPECT_TRUE(document->user_sounds.empty());
    EXPECT_EQ(document->placements[0].board_id, derive_stable_id("bundled-board", "Memes"));
  }
  {
    auto document = migrate(SoundLibrary{.sounds = {no_colour}, .boards = {}});
    ASSERT_TRUE(document.has_value());
    // The built-in sound has "#f00" and the older entry has no colour, so the override states the
    // empty colour along with the new name.
    EXPECT_EQ(document->bundled_overrides.at("builtin"),
              (SoundOverride{.name = "Another", .color = std::optional<std::string>()}));
  }
  // Another id at a built-in sound's path: its own file makes it the user's and hides the built-in
  // one; without a file it is the built-in sound.
  SoundInfo impostor = catalogue_sound("mine", "plain.wav");
  {
    auto document = migrate(SoundLibrary{.sounds = {impostor}, .boards = {}});
    ASSERT_TRUE(document.has_value());
    EXPECT_TRUE(document->user_sounds.empty());
    // The placement is rewritten from "mine" to "plain"; keeping the old id would leave it
    // pointing at a sound that is in no list.
    EXPECT_EQ(document->placements[0].sound_id, "plain");
  }
  // From here the input is the same as before and only the file on disk differs, which shows that
  // its presence alone decides the outcome.
  write_file(user_dir() / "plain.wav", "mine");
  {
    auto document = migrate(SoundLibrary{.sounds = {impostor}, .boards = {}});
    ASSERT_TRUE(document.has_value());
    ASSERT_EQ(document->user_sounds.size(), 1u);
    EXPECT_EQ(document->user_sounds[0].id, "mine");
    EXPECT_EQ(document->hidden_bundled_sound_ids, std::set<std::string>{"plain"});
  }
}

TEST_F(LegacyMigration, CommunityPackMatchWrittenWithBackslashes) {
  // The first entry matches although its path uses a backslash. An id of the same form is not
  // enough: "community-bruh" lies in another folder and stays an ordinary user sound.
  SoundLibrary legacy{.sounds = {catalogue_sound("community-honk", "community_memes\\honk.mp3"),
                                 catalogue_sound("community-bruh", "elsewhere/bruh.mp3")},
                      .boards = {}};
  auto document = migrate(legacy);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  ASSERT_EQ(document->community_sounds.size(), 1u);
  // Slashes are evened out for the comparison only; the stored path keeps its spelling.
  EXPECT_EQ(document->community_sounds[0].relative_path, "community_memes\\honk.mp3");
  EXPECT_EQ(document->community_sounds[0].source,
            SoundSource(CommunityDownloadSource{.provider = "kivo_community_pack", .canonical_id = "community-honk",
                                                .revision = "1", .checksum_sha256 = std::nullopt}));
  ASSERT_EQ(document->user_sounds.size(), 1u);
  EXPECT_EQ(document->user_sounds[0].id, "community-bruh");
}

TEST_F(LegacyMigration, BoardsInOrderOfFirstAppearance) {
  catalogue_.boards = {"default", "Builtin"};
  // The board list is read before the sounds, so "First" precedes "Second" although the first
  // sound names "Second". "default" and "Builtin" come from the catalogue and must not become user
  // boards.
  SoundLibrary legacy{.sounds = {catalogue_sound("a", "a.wav", "Second"), catalogue_sound("b", "b.wav", "First"),
                                 catalogue_sound("c", "c.wav", "Builtin"), catalogue_sound("d", "d.wav", "Second")},
                      .boards = {"First", "default", "Builtin"}};
  auto document = migrate(legacy);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(document->user_boards,
            (std::vector<BoardRecord>{{derive_stable_id("legacy-board", "First"), "First", 0},
                                      {derive_stable_id("legacy-board", "Second"), "Second", 1}}));
  std::vector<std::uint32_t> orders;
  for (const SoundPlacement& placement : document->placements) orders.push_back(placement.order);
  // Orders count separately on each board: a, b and c are each the first on theirs, and d is the
  // second on "Second", which gives 0, 0, 0, 1.
  EXPECT_EQ(orders, (std::vector<std::uint32_t>{0, 0, 0, 1}));
}

TEST_F(LegacyMigration, BoardNamesTheCheckRefusesFailTheMigration) {
  // Three refusals: two names equal except for case, a name that differs from the system board
  // "default" only by case, and a name with two spaces in a row. Unlike a bad sound entry, a bad
  // board stops the migration and gives no document.
  for (const std::vector<std::string>& boards :
       {std::vector<std::string>{"Fun", "fun"}, std::vector<std::string>{"Default"}, std::vector<std::string>{"a  b"}}) {
    SCOPED_TRACE(boards.front());
    auto document = migrate(SoundLibrary{.sounds = {}, .boards = boards});
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().text(), "Soundboard library contains an invalid or duplicate board");
  }
}

}  // namespace kivo::app::soundboard_migration_test
