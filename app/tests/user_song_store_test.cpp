// The user's song folder: loading once, saving, the 64-entry limit, removing and new ids.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/songs/user_song_store.h"
#include "app/tests/songs_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/uuid.h"

namespace kivo::app::user_song_store_test {

namespace fs = std::filesystem;
using songs_testing::song;

class UserSongStoreTest : public songs_testing::SongsFolderTest {};

TEST_F(UserSongStoreTest, WithoutAFolderNothingLoadsAndTheFirstSaveCreatesIt) {
  load_user_songs(store_);
  EXPECT_EQ(library_->size(), 0u);
  // Loading must not create the folder; only a save does.
  EXPECT_FALSE(fs::exists(songs_dir()));
  auto entry = save_user_song(store_, song("user-000000000001", "First"));
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->id, "user-000000000001");
  EXPECT_FALSE(entry->bundled);
  const fs::path file = songs_dir() / "user-000000000001.json";
  EXPECT_EQ(read(file), user_song_file_text(song("user-000000000001", "First")));
  EXPECT_FALSE(read(file).ends_with("\n"));
  // Reads the file back through the parser, so the saved text is known to hold the whole document
  // and not just to match the writer's output.
  auto back = dsp::parse_song_document(read(file));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, song("user-000000000001", "First"));
}

TEST_F(UserSongStoreTest, LoadingReadsOnlyJsonFilesOnceAndSkipsWhatFails) {
  const dsp::SongDocument builtin = song("amber", "Amber");
  bundle(builtin);
  bundle(song("zed-walk", "Zed Walk"));
  // Only the last extension counts, so "a.b.json" is loaded. The match is by case, which leaves
  // out "upper.JSON", and a file named just ".json" has no extension in std::filesystem's terms.
  write_song_file("a.b.json", user_song_file_text(song("user-aaaaaaaaaaaa", "Dotted")));
  write_song_file("upper.JSON", user_song_file_text(song("user-bbbbbbbbbbbb", "Upper")));
  write_song_file(".json", user_song_file_text(song("user-cccccccccccc", "Hidden")));
  write_song_file("note.txt", user_song_file_text(song("user-dddddddddddd", "Text")));
  write_song_file("broken.json", "{\"schema\":");
  // The same document under a built-in id changes nothing: the song still counts as bundled
  // afterwards. The next file has different content under such an id and is skipped.
  write_song_file("same-as-builtin.json", user_song_file_text(builtin));
  write_song_file("clash.json", user_song_file_text(song("zed-walk", "Another Zed")));
  // A folder whose name ends like a song file must not stop the others from loading.
  fs::create_directories(songs_dir() / "folder.json");

  load_user_songs(store_);
  // The second call finds the loading already done, so the load count stays at one.
  load_user_songs(store_);
  EXPECT_EQ(loads_, 1);
  EXPECT_TRUE(library_->get("user-aaaaaaaaaaaa").has_value());
  for (const char* id : {"user-bbbbbbbbbbbb", "user-cccccccccccc", "user-dddddddddddd"}) {
    EXPECT_FALSE(library_->get(id).has_value()) << id;
  }
  EXPECT_EQ(library_->get("zed-walk")->title, "Zed Walk") << "a different document under a built-in id is skipped";
  EXPECT_TRUE(library_->is_bundled("amber"));
  // The two bundled songs and "user-aaaaaaaaaaaa".
  EXPECT_EQ(library_->size(), 3u);
  EXPECT_TRUE(fs::exists(songs_dir() / "broken.json")) << "a file that fails stays on disk";
}

TEST_F(UserSongStoreTest, AFolderOf64EntriesRefusesNewSongsButNotStoredOnes) {
  // Ids 0 to 62 as twelve hex digits: 63 files, one below the limit.
  for (int i = 0; i < 63; ++i) {
    const std::string id = fmt::format("user-{:012x}", i);
    write_song_file(id + ".json", user_song_file_text(song(id, "Song " + std::to_string(i))));
  }
  // The 64th entry. The limit counts what is in the folder, whether or not it is a song.
  fs::create_directories(songs_dir() / "stray-folder");
  auto refused = save_user_song(store_, song("user-ffffffffffff", "One Too Many"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "You can keep up to 64 songs. Delete one first.");
  // A song refused for lack of room must not stay behind in the library either.
  EXPECT_FALSE(library_->get("user-ffffffffffff").has_value());
  // This id is already among the files, so saving it replaces an entry and adds none; the limit
  // does not apply.
  auto again = save_user_song(store_, song("user-000000000003", "Renamed"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->title, "Renamed");
}

TEST_F(UserSongStoreTest, LibraryRefusalsWriteNothing) {
  bundle(song("amber", "Amber"));
  auto refused = save_user_song(store_, song("amber", "Not Amber"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "'amber' is a bundled song id");
  // The library's refusal comes before the write, so no file appears under the bundled id.
  EXPECT_FALSE(fs::exists(songs_dir() / "amber.json"));
}

TEST_F(UserSongStoreTest, AnUnwritableFileFailsAndTheSongStaysRegistered) {
  // A folder in the song file's place cannot be replaced by a file.
  fs::create_directories(songs_dir() / "user-000000000009.json" / "inside");
  auto failed = save_user_song(store_, song("user-000000000009", "Locked"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not save the song: ")) << failed.error();
  // The song is registered before its file is written, and a failed write does not undo that. It
  // can still be found by id, although nothing was stored on disk.
  EXPECT_TRUE(library_->get("user-000000000009").has_value());
}

// A full disk in the middle of a save must not leave a truncated song file: the earlier version
// stays whole. A file-size limit stands in for the full disk.
TEST_F(UserSongStoreTest, ASaveThatRunsOutOfSpaceKeepsTheEarlierFileWhole) {
  const std::string id = "user-00000000000a";
  ASSERT_TRUE(save_user_song(store_, song(id, "Short")).has_value());
  const std::string before = read(songs_dir() / (id + ".json"));

  dsp::SongDocument longer = song(id, "Longer");
  // Copies of the first variation with ids of their own make the new text clearly longer than the
  // stored one.
  for (int i = 1; i <= 4; ++i) {
    dsp::SongVariation more = longer.variations.front();
    more.id = "part-" + std::to_string(i);
    more.label = "Part " + std::to_string(i);
    longer.variations.push_back(more);
  }
  // Guards the set-up: the limit below leaves room for 16 bytes more than the earlier file, so a
  // text over 100 bytes longer is sure to run into it.
  ASSERT_GT(user_song_file_text(longer).size(), before.size() + 100);
  // A write beyond the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write returns an error instead, as it does on a full disk.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  rlimit small = saved;
  small.rlim_cur = before.size() + 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = save_user_song(store_, longer);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // The checks wait until the limit and the signal are restored: an ASSERT returns from the test
  // at once and would leave both in force for the tests that follow.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not save the song: ")) << failed.error();
  EXPECT_EQ(read(songs_dir() / (id + ".json")), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(songs_dir())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary is left beside it";
}

TEST_F(UserSongStoreTest, RemovingDeletesTheFileAndUnregisters) {
  ASSERT_TRUE(save_user_song(store_, song("user-00000000000b", "Gone")).has_value());
  ASSERT_TRUE(save_user_song(store_, song("user-00000000000c", "Deleted By Hand")).has_value());
  // The file is gone before the removal is asked for. That counts as success, and the song still
  // has to leave the library.
  fs::remove(songs_dir() / "user-00000000000c.json");
  for (const char* id : {"user-00000000000b", "user-00000000000c"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(remove_user_song(store_, id).has_value());
    EXPECT_FALSE(library_->get(id).has_value());
    EXPECT_FALSE(fs::exists(songs_dir() / (std::string(id) + ".json")));
  }
}

TEST(UserSongIds, FreshIdsAreUserAndTwelveHexDigits) {
  const std::string first = new_user_song_id();
  const std::string second = new_user_song_id();
  EXPECT_NE(first, second);
  // regex_match has to cover the whole string, so an id is exactly 5 + 12 = 17 characters long.
  for (const std::string& id : {first, second}) EXPECT_TRUE(std::regex_match(id, std::regex("user-[0-9a-f]{12}"))) << id;
}

}  // namespace kivo::app::user_song_store_test

namespace kivo::app::user_song_store_test {

// The program's gate is the preset folders' gate: whichever comes first loads the user's songs
// into the process's library, once.
TEST(ProgramSongsGate, ThePresetFoldersLoadTheUserSongsOnceForEveryone) {
  // This test works on the process's own library and not on a fixture's, so it uses a fresh folder
  // and ids that no other test here uses.
  const fs::path root = fs::temp_directory_path() / ("kivo-songs-gate-" + base::uuid_v4());
  const platform::Paths paths = testing::paths_under(root);
  const fs::path songs = root / "data" / "daze.marlquist.app" / "songs";
  fs::create_directories(songs);
  // The id names both the file and the document in it.
  const auto write = [&](const std::string& id) {
    ASSERT_TRUE(base::write_file_atomic(songs / (id + ".json"), user_song_file_text(song(id, "Gate " + id)), 0644));
  };
  write("user-0000000000a1");
  // No gate is passed in, so the program's own one is used, and resolving the folders loads the
  // songs as a side effect.
  ASSERT_TRUE(resolve_dsp_preset_dirs(paths, {.development_build = false, .songs_gate = nullptr}).has_value());
  EXPECT_TRUE(dsp::SongLibrary::instance().get("user-0000000000a1").has_value());
  // Written after the gate has been passed. The load below goes through the same gate, so it does
  // not read the folder again and this song stays unknown.
  write("user-0000000000a2");
  load_user_songs(process_song_store(paths));
  EXPECT_FALSE(dsp::SongLibrary::instance().get("user-0000000000a2").has_value()) << "the folder was read once";
  fs::remove_all(root);
}

}  // namespace kivo::app::user_song_store_test
