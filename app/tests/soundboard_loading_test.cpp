// Loading the library: migration, recovery from the backup, staged removals, the situation media
// conversion, the transaction's refusal, and the whole road on real files.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/shell/application/start_steps.h"
#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::soundboard_loading_test {

namespace fs = std::filesystem;
using soundboard_testing::empty_document;
using soundboard_testing::read_file;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Tests how the soundboard library is opened from disk and how it is changed afterwards. Most
// tests lay out files in a temporary folder, call the loader or a higher entry point such as the
// library view, and then check both the result and the bytes left on disk. The main file, its
// backup, the older library file and the pending folder are the shared state, so the order in
// which a test saves, damages and loads decides which road the loader takes. Later tests run the
// same road through imports, program starts and transactions, using real audio files.
constexpr std::string_view kSite = "soundboard.example.test";

// A short mono 16-bit PCM WAV file of `frames` silent frames at 48 kHz.
std::string wav_bytes(std::uint32_t frames) {
  // Writes the low byte first, as WAV needs, whatever the byte order of the machine. 48000 is
  // 0xBB80, so it becomes the bytes 80 BB 00 00.
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                       static_cast<char>(v >> 24)};
  };
  const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  // One channel of 16-bit samples takes two bytes a frame, so 480 frames give 960 data bytes.
  const std::uint32_t data_bytes = frames * 2;
  // The 36 counts the header bytes after the RIFF size field: 4 for "WAVE", 24 for the format
  // chunk and 8 for the data chunk's header. With 480 frames the field says 996 and the whole file
  // is 1004 bytes. The rate 96000 and block size 2 follow from two bytes a frame, so they must
  // change together with the sample format. The zero bytes need the counted string constructor,
  // since a plain literal would end at the first one.
  return "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(48000) + u32(96000) + u16(2) +
         u16(16) + "data" + u32(data_bytes) + std::string(data_bytes, '\0');
}

class LibraryLoading : public soundboard_testing::SoundboardFolderTest {
 protected:
  // Loads with an empty catalogue, so whatever turns up in the document comes from the files the
  // test wrote. The site tag can be replaced by a test that needs another one.
  base::Result<LoadedSoundboardLibrary> load(std::string_view site_tag = kSite) const {
    return load_soundboard_library(locations(), SoundLibrary::empty(), site_tag);
  }
  // A failed ASSERT here only leaves this helper: the test is marked as failed but goes on with
  // its next line.
  void save(const SoundboardOverlayV2& document) const { ASSERT_TRUE(save_soundboard_library(locations(), document)); }
  // Each folder directly below this one stands for one removal, and keeps its files under the same
  // relative paths they had in the user folder.
  fs::path pending() const { return user_dir() / ".soundboard-pending-removals"; }
};

TEST_F(LibraryLoading, NothingOnDiskMigratesAnEmptyLibraryAndWritesBothFiles) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_FALSE(loaded->recovered_from_backup);
  EXPECT_EQ(loaded->document, empty_document());
  // The first save has no earlier library to keep as a backup, so both files hold the same bytes
  // and a recovery is possible from the start.
  EXPECT_EQ(read_file(locations().library_path), read_file(locations().backup_path));
}

TEST_F(LibraryLoading, FailedMigrationWritesNothing) {
  // Board names are compared without regard to case, so "Fun" and "fun" count as duplicates and
  // the whole migration fails.
  write_file(locations().legacy_library_path, R"({"sounds": [], "boards": ["Fun", "fun"]})");
  EXPECT_EQ(load().error().text(), "Soundboard library contains an invalid or duplicate board");
  // A half-finished migration must leave no library file, or the next load would take that file as
  // the result and not look at the older one again.
  EXPECT_FALSE(fs::exists(locations().library_path));
  // This time the older file cannot even be parsed. The error differs, and the file must keep its
  // bytes so that the user can still repair it.
  write_file(locations().legacy_library_path, "{");
  EXPECT_EQ(load().error().text(), "The legacy soundboard library is invalid; the original file was retained");
  EXPECT_EQ(read_file(locations().legacy_library_path), "{");
}

TEST_F(LibraryLoading, BrokenMainFileFallsBackToTheBackup) {
  SoundboardOverlayV2 good = empty_document();
  good.user_sounds.push_back(user_sound("s", "s.wav"));
  save(good);
  // A staged file that the good document does not name. An ordinary load would delete it, which
  // makes it a probe for whether a recovery leaves the pending folder alone.
  write_file(pending() / "op" / "x.wav", "staged");
  struct Case {
    const char* name;
    std::string main;
    std::string error_without_backup;
  };
  // The first case is one byte over 4 MiB (4 x 1024 x 1024 + 1). The second parses well but has an
  // unknown schema version. Neither may be taken as a library, and each has its own message.
  const std::vector<Case> cases = {
      {"too large", std::string(4'194'305, ' '), "Soundboard metadata exceeds the supported size"},
      {"version 3", R"({"schema_version": 3, "legacy_migration_completed": true})", "Unsupported soundboard library version 3"},
  };
  // Kept as bytes because each round overwrites and then removes the backup. Without restoring it,
  // the second case would have nothing to recover from.
  const std::string backup = read_file(locations().backup_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(locations().library_path, c.main);
    write_file(locations().backup_path, backup);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->recovered_from_backup);
    EXPECT_EQ(loaded->document, good);
    EXPECT_TRUE(fs::exists(pending() / "op" / "x.wav"));  // left for a later ordinary load
    // When the backup is broken as well, the error reported is the main file's, since that is the
    // one the user has to repair. The same holds below when the backup is absent.
    write_file(locations().backup_path, "{");
    EXPECT_EQ(load().error().text(), c.error_without_backup);
    fs::remove(locations().backup_path);
    EXPECT_EQ(load().error().text(), c.error_without_backup);
  }
}

TEST_F(LibraryLoading, RecoveredDocumentIsNotConverted) {
  SoundboardOverlayV2 document = empty_document();
  document.situation_media_migrated = false;
  // Written directly and not through save(), so that only the backup holds this document while the
  // main file is made unreadable.
  write_file(locations().backup_path, serialize_library_document(document).value());
  write_file(locations().library_path, "broken");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->recovered_from_backup);
  // Converting would have to be followed by a save, and a save would overwrite the damaged main
  // file. The flag therefore stays false and the bytes "broken" remain.
  EXPECT_FALSE(loaded->document.situation_media_migrated);
  EXPECT_EQ(read_file(locations().library_path), "broken");
}

TEST_F(LibraryLoading, StagedRemovalsAreFinished) {
  SoundboardOverlayV2 document = empty_document();
  // Both sounds are still named by the document, so their staged files matter. The file staged
  // under op2 belongs to no sound.
  document.user_sounds = {user_sound("back", "imports/back.wav"), user_sound("dup", "imports/dup.wav")};
  save(document);
  write_file(pending() / "op1" / "imports" / "back.wav", "staged back");
  write_file(pending() / "op1" / "imports" / "dup.wav", "staged dup");
  // A file already in place wins over the staged copy of the same path; moving the staged one back
  // would overwrite newer content.
  write_file(user_dir() / "imports" / "dup.wav", "current dup");
  write_file(pending() / "op2" / "unused.wav", "unused");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Three outcomes: back.wav is named and missing, so it returns; dup.wav is named but present, so
  // the staged copy is dropped; unused.wav is not named, so it is deleted. With every removal
  // settled, the pending folder goes too.
  EXPECT_EQ(read_file(user_dir() / "imports" / "back.wav"), "staged back");
  EXPECT_EQ(read_file(user_dir() / "imports" / "dup.wav"), "current dup");
  EXPECT_FALSE(fs::exists(user_dir() / "unused.wav"));
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(LibraryLoading, StrayFileInThePendingFolderStays) {
  save(empty_document());
  // Only folders in the pending folder are treated as removals. A file lying directly in it
  // belongs to none, so it is kept, and the pending folder with it, while the op folder beside it
  // is still cleared.
  write_file(pending() / "stray.wav", "stray");
  write_file(pending() / "op" / "gone.wav", "gone");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(pending() / "stray.wav"), "stray");
  EXPECT_FALSE(fs::exists(pending() / "op"));
}

// A link in the pending folder must not make a load delete what lies behind it.
TEST_F(LibraryLoading, LinksInThePendingFolderAreNeverFollowed) {
  save(empty_document());
  const fs::path elsewhere = folder_ / "elsewhere";
  write_file(elsewhere / "precious.wav", "precious");
  fs::create_directories(pending() / "op");
  // Links are placed at both levels. One in the place of a removal's folder is left where it is;
  // those inside a real removal folder are deleted as links, without touching their targets.
  fs::create_directory_symlink(elsewhere, pending() / "linked-op");
  fs::create_directory_symlink(elsewhere, pending() / "op" / "linked-folder");
  fs::create_symlink(elsewhere / "precious.wav", pending() / "op" / "linked-file.wav");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(elsewhere / "precious.wav"), "precious");
  EXPECT_TRUE(fs::is_symlink(pending() / "linked-op"));
  EXPECT_FALSE(fs::exists(pending() / "op"));

  // The pending folder itself as a link.
  fs::remove_all(pending());
  write_file(elsewhere / "op" / "inner.wav", "inner");
  // remove_all above deletes the remaining link and not its target, so elsewhere is intact here.
  // Its op folder now looks like a removal when seen through the link, and would lose inner.wav if
  // the loader followed it.
  fs::create_directory_symlink(elsewhere, pending());
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(elsewhere / "op" / "inner.wav"), "inner");
}

// The migration keeps "\" as written, while staged files come back with "/": the document's path
// and the staged one are the same file in any spelling.
TEST_F(LibraryLoading, StagedFileOfASoundStoredWithBackslashesIsKept) {
  SoundboardOverlayV2 document = empty_document();
  // The first path is old\.\kept.wav. With backslashes read as slashes and the "." part dropped it
  // equals old/kept.wav, just as a//b.wav equals a/b.wav. Comparing plain strings would find no
  // owner and delete both files.
  document.user_sounds = {user_sound("legacy", "old\\.\\kept.wav"), user_sound("other", "a//b.wav")};
  save(document);
  write_file(pending() / "op" / "old" / "kept.wav", "kept");
  write_file(pending() / "op" / "a" / "b.wav", "b");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(user_dir() / "old" / "kept.wav"), "kept");
  EXPECT_EQ(read_file(user_dir() / "a" / "b.wav"), "b");
  // The same comparison asked directly, with yet another spelling. The second check makes sure
  // that a shared folder alone is not a match.
  EXPECT_TRUE(library_references_relative_path(document, "./old/kept.wav"));
  EXPECT_FALSE(library_references_relative_path(document, "old/other.wav"));
}

TEST_F(LibraryLoading, SituationMediaConversion) {
  const std::string stem(64, 'a');
  // Builds a sound with the site's tag as its sole tag and a user import as its source; the cases
  // below differ in file name, tags, placements and flags.
  const auto imported = [&](std::string id, std::string file_name) {
    SoundRecord sound = user_sound(std::move(id), "imports/" + file_name);
    sound.tags = {std::string(kSite)};
    sound.source = UserImportSource{.original_filename = file_name};
    return sound;
  };
  SoundboardOverlayV2 document = empty_document();
  document.situation_media_migrated = false;
  document.user_sounds = {
      imported("converted", stem + ".mp3"),
      imported("unplaced", "dir\\" + std::string(64, 'F') + ".wav"),
      imported("bound", stem + "1.mp3"),
      imported("other-board", stem + "2.mp3"),
      imported("two-tags", stem + "3.mp3"),
      imported("short-stem", std::string(63, 'a') + ".mp3"),
      imported("already", stem + "4.mp3"),
  };
  // The sound is still converted although its stored path no longer carries the 64-character name.
  // Recognition therefore goes by the original file name, with the leading "dir\" cut off and
  // upper-case letters accepted.
  document.user_sounds[1].relative_path = "imports/u.wav";
  document.user_sounds[4].tags.push_back("x");
  document.user_sounds[6].pool_only = true;
  document.bindings = {{"bound", "K"}};
  for (const char* id : {"converted", "bound", "other-board"}) {
    document.placements.push_back({std::string("p-") + id, id, "board-default", 0});
  }
  document.placements.push_back({"p-other", "other-board", "board-x", 0});
  save(document);

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  std::vector<std::string> pool_only;
  for (const SoundRecord& sound : loaded->document.user_sounds) {
    if (sound.pool_only) pool_only.push_back(sound.id);
  }
  // "converted" and "unplaced" are newly marked, while "already" had the flag before the load and
  // keeps it. The list follows the order of user_sounds, so the conversion must not reorder them.
  EXPECT_EQ(pool_only, (std::vector<std::string>{"converted", "unplaced", "already"}));
  std::vector<std::string> placed;
  for (const SoundPlacement& placement : loaded->document.placements) placed.push_back(placement.sound_id);
  // A converted sound also loses its placement on the default board, so three of the four
  // placements remain, in their old order.
  EXPECT_EQ(placed, (std::vector<std::string>{"bound", "other-board", "other-board"}));
  // Read back from disk, because a flag changed only in memory would make each later load convert
  // again.
  EXPECT_TRUE(read_library_document(locations().library_path).value()->situation_media_migrated);

  // With no site there is no tag to recognise: only the flag changes.
  SoundboardOverlayV2 untouched = document;
  untouched.situation_media_migrated = false;
  // Called directly on a copy. Setting the flag in the original afterwards makes the comparison
  // fail if anything besides the flag was touched.
  convert_situation_media(untouched, "");
  document.situation_media_migrated = true;
  EXPECT_EQ(untouched, document);
}

TEST(SituationSite, HostOfTheOrigin) {
  // The host is lower-cased so that it can be compared with stored tags. The next case drops port,
  // path and query; input without a scheme gives an empty host, the value with which the
  // conversion leaves all sounds alone.
  EXPECT_EQ(site_host_of_origin("https://Soundboard.Example.test"), "soundboard.example.test");
  EXPECT_EQ(site_host_of_origin("https://soundboard.example.test:8443/x?y"), "soundboard.example.test");
  EXPECT_EQ(site_host_of_origin(""), "");
  EXPECT_EQ(site_host_of_origin("not an origin"), "");
}

TEST_F(LibraryLoading, LockSurvivesAHolderThatFailed) {
  try {
    // The guard releases the lock in its destructor while the exception unwinds the stack. The
    // test passes by getting past the second acquisition.
    const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const SoundboardLibraryGuard again = hold_soundboard_library_lock();
  SUCCEED();
}

// The whole road on real files: an older library with WAV files migrates at the first view; a
// corrupted main file then gives the backup's view and refuses changes, and keeps its bytes.
TEST_F(LibraryLoading, OlderLibraryMigratesThenACorruptedMainFileIsRecovered) {
  write_catalogue(R"({"sounds": [{"id": "builtin-horn", "name": "Horn", "path": "horn.wav", "board": "Classics"}],
                      "boards": ["default", "Classics"]})");
  write_file(bundled_dir() / "horn.wav", wav_bytes(480));
  write_file(user_dir() / "recorded" / "hello.wav", wav_bytes(960));
  write_file(user_dir() / "My_Loose-Sound.wav", wav_bytes(240));
  write_file(user_dir() / "notes.txt", "not audio");
  // Three kinds of entry: a user sound whose path uses a backslash, a built-in sound with a
  // changed name, and a sound without a file. My_Loose-Sound.wav is on disk but not listed, and
  // notes.txt is no sound.
  write_file(locations().legacy_library_path,
             R"({"sounds": [{"id": "hello", "name": "Hello", "path": "recorded\\hello.wav", "board": "Voices"},
                            {"id": "builtin-horn", "name": "Loud Horn", "path": "horn.wav", "board": "Classics"},
                            {"id": "gone", "name": "Gone", "path": "gone.wav"}],
                 "boards": ["default", "Voices"]})");

  auto view = load_library_view(paths());
  ASSERT_TRUE(view.has_value()) << view.error().text();
  std::vector<std::string> names;
  for (const LibrarySoundView& sound : view->sounds) names.push_back(sound.name + (sound.missing ? " (missing)" : ""));
  // The built-in sound comes first under its new name, then the user's listed sounds, then the
  // loose file, whose name has "_" and "-" turned into spaces. A missing file does not drop its
  // entry.
  EXPECT_EQ(names, (std::vector<std::string>{"Loud Horn", "Hello", "Gone (missing)", "My Loose Sound"}));
  std::vector<std::string> boards;
  for (const LibraryBoardView& board : view->boards) boards.push_back(board.kind + ":" + board.name);
  EXPECT_EQ(boards, (std::vector<std::string>{"system:default", "bundled:Classics", "user:Voices"}));
  EXPECT_EQ(view->placements.size(), 4u);
  const std::string migrated = read_file(locations().library_path);
  EXPECT_EQ(migrated, read_file(locations().backup_path));
  EXPECT_EQ(read_file(user_dir() / "recorded" / "hello.wav"), wav_bytes(960));

  // Half of the JSON text cannot be parsed, which forces the road through the backup written by
  // the migration.
  const std::string corrupted = migrated.substr(0, migrated.size() / 2);
  write_file(locations().library_path, corrupted);
  auto recovered = load_library_view(paths());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  EXPECT_EQ(recovered->sounds, view->sounds);
  // Both callbacks would succeed, so the refusal can only come from the recovered state. The
  // second argument ends the message.
  auto refused = change_library(
      paths(), "creating boards", [](LibraryTransaction&) -> base::Result<void> { return {}; },
      [](LibraryTransaction&) -> base::Result<int> { return 0; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Soundboard metadata was recovered from backup; repair it before creating boards");
  EXPECT_EQ(read_file(locations().library_path), corrupted);
  EXPECT_EQ(load_soundboard_view(paths()).value().sounds.size(), 4u);
}

// Sounds imported before library.v2.json was damaged, then two starts of the program: every sound
// is still listed, its file on disk as imported, and it decodes for a play.
TEST_F(LibraryLoading, ADamagedLibraryLosesNoImportedSoundOverTwoStarts) {
  const fs::path fixtures(KIVO_SOUND_FIXTURE_DIR);
  // The backup holds the library before the second import: its record names the first sound.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    std::size_t named_again;  // by the first start, in the library file (the page is told of them)
  };
  // The expected count is the number of imports the surviving library does not name: one when the
  // backup still knows the first sound, two when a valid but empty library hides both. Opening a
  // FIFO normally waits for a writer and /dev/zero has no end, so a plain read of either could
  // hang the start.
  const Case cases[] = {
      // The library opens from its backup and no one may change it: the second sound is listed, not saved.
      {"truncated to 40 bytes", [](const fs::path& file) { fs::resize_file(file, 40); }, 0},
      {"a FIFO", [](const fs::path& file) { fs::remove(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 1},
      {"a link to /dev/zero", [](const fs::path& file) { fs::remove(file); fs::create_symlink("/dev/zero", file); }, 1},
      {"removed", [](const fs::path& file) { fs::remove(file); }, 1},
      {"a valid library with an empty list",
       [](const fs::path& file) { write_file(file, serialize_library_document(empty_document()).value()); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Paths paths = testing::paths_under(folder_ / c.name);
    write_file(folder_ / c.name / "share" / "kivo-daze" / "sounds" / "library.json", R"({"sounds":[],"boards":["default"]})");
    std::vector<SoundImportReply> imported;
    // Two imports in this order: the second save is what leaves the backup one sound behind.
    for (const char* name : {"tone.wav", "tone.flac"}) {
      auto reply = add_sound_file_to_library(paths, fixtures / name);
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      imported.push_back(std::move(*reply));
    }
    c.damage(soundboard_library_paths(paths)->library_path);
    // The first start must report what it named again. The second must report zero, which shows
    // that the repair was saved, or that nothing was waiting, and that the sounds are not added
    // twice.
    prepare_own_folders_and_stores(paths);
    EXPECT_EQ(last_sound_library_recovery(), c.named_again);
    prepare_own_folders_and_stores(paths);
    EXPECT_EQ(last_sound_library_recovery(), 0u);

    auto view = load_library_view(paths);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    for (std::size_t i = 0; i < imported.size(); ++i) {
      SCOPED_TRACE(imported[i].sound.path);
      // Looked up by the id from the import reply, because bindings and placements refer to ids; a
      // sound listed again under a new id would lose them.
      const auto listed = std::find_if(view->sounds.begin(), view->sounds.end(),
                                       [&](const LibrarySoundView& sound) { return sound.id == imported[i].sound.id; });
      ASSERT_NE(listed, view->sounds.end());
      EXPECT_FALSE(listed->missing);
      EXPECT_EQ(listed->path, imported[i].sound.path);
      auto file = resolve_sound_file(paths, listed->path);
      ASSERT_TRUE(file.has_value()) << file.error().text();
      EXPECT_EQ(read_file(*file), read_file(fixtures / (i == 0 ? "tone.wav" : "tone.flac")));
      // A new cache for each sound, so the samples must come from decoding the file and not from
      // an earlier round.
      DecodedSoundCache cache;
      auto decoded = load_sound_cached(*file, cache);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_FALSE(decoded->samples->empty());
    }
  }
}

TEST_F(LibraryLoading, ChangingTransactionSavesAndReplies) {
  write_catalogue(R"({"sounds": [], "boards": ["default"]})");
  // The first callback edits the document in memory and the second builds the reply from that same
  // document, so the reply already shows the new board. The file is read separately to prove the
  // change was saved too.
  auto reply = change_library(
      paths(), "creating boards",
      [](LibraryTransaction& t) -> base::Result<void> {
        t.loaded.document.user_boards.push_back({"b", "Fun", 0});
        return {};
      },
      [](LibraryTransaction& t) { return build_library_view(t.locations, t.catalogue, t.loaded.document); });
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->boards.back().name, "Fun");
  EXPECT_EQ(read_library_document(locations().library_path).value()->user_boards.size(), 1u);
  // An error from the changing callback comes back unaltered, without the action's name added.
  auto refused = change_library(
      paths(), "creating boards", [](LibraryTransaction&) -> base::Result<void> { return base::fail("refused"); },
      [](LibraryTransaction&) -> base::Result<int> { return 0; });
  EXPECT_EQ(refused.error().text(), "refused");
}

}  // namespace kivo::app::soundboard_loading_test
