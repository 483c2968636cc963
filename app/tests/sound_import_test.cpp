// Importing audio files into the soundboard library by content digest.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"

namespace kivo::app::sound_import_test {

namespace fs = std::filesystem;
using soundboard_testing::empty_document;
using soundboard_testing::read_file;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

fs::path fixture(const char* name) { return fs::path(KIVO_SOUND_FIXTURE_DIR) / name; }

class SoundImportTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  // The catalogue has one board and no sounds, so whatever a test finds in the library came from
  // its own imports or documents.
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[],"boards":["default"]})");
  }

  // Files made from the same fixture have the same bytes and so the same digest, whatever their
  // names. Overwriting lets a test ask for the same name again.
  fs::path source(const std::string& name, const char* fixture_name = "tone.wav") const {
    const fs::path path = folder_ / "picked" / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(fixture(fixture_name), path, fs::copy_options::overwrite_existing);
    return path;
  }

  // Needs a library file that exists and can be read: the outer value is the result of reading,
  // the inner one the document, which is absent when there is no file.
  SoundboardOverlayV2 document() const { return read_library_document(locations().library_path).value().value(); }

  // Writes the document directly, without an import, to set up states such as trash or odd
  // placement orders.
  void store(const SoundboardOverlayV2& document) const {
    write_file(locations().library_path, serialize_library_document(document).value());
  }

  // Listing throws when the folder does not exist, so a call that returns also shows that the
  // imports folder was made. The order of names is not fixed, which is harmless with a single
  // file.
  std::vector<std::string> imports_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(user_dir() / "imports")) names.push_back(entry.path().filename().string());
    return names;
  }
};

std::string digest_of(const fs::path& path) { return base::sha256_hex(base::sha256(read_file(path))); }

TEST_F(SoundImportTest, NewContentIsCopiedByDigestAndPlaced) {
  // The name has an underscore, a hyphen and a capital extension to show what becomes of each: the
  // display name gets spaces and loses the extension, the managed file gets a lowercase ".wav",
  // and the record keeps the original file name untouched.
  const fs::path picked = source("Door_Knock-01.WAV");
  auto reply = add_sound_file_to_library(paths(), picked);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::string digest = digest_of(picked);
  EXPECT_EQ(reply->outcome, "imported");
  EXPECT_EQ(reply->sound.id, "user-" + digest);
  EXPECT_EQ(reply->sound.name, "Door Knock 01");
  EXPECT_EQ(reply->sound.path, "imports/" + digest + ".wav");
  EXPECT_EQ(read_file(user_dir() / "imports" / (digest + ".wav")), read_file(picked));
  const SoundboardOverlayV2 stored = document();
  ASSERT_EQ(stored.user_sounds.size(), 1u);
  const auto& origin = std::get<UserImportSource>(stored.user_sounds[0].source);
  EXPECT_EQ(origin.original_filename, "Door_Knock-01.WAV");
  EXPECT_EQ(origin.checksum_sha256, digest);
  ASSERT_EQ(stored.placements.size(), 1u);
  // The placement id is derived from the sound and the board. The document calls the board
  // "board-default", while the reply below gives it as "default".
  EXPECT_EQ(stored.placements[0], (SoundPlacement{placement_id(reply->sound.id, "board-default"), reply->sound.id, "board-default", 0}));
  EXPECT_EQ(sound_import_reply_json(*reply),
            R"({"sound":{"poolOnly":false,"id":")" + reply->sound.id + R"(","name":"Door Knock 01","path":"imports/)" + digest +
                R"(.wav","icon":"","category":"general","board":"default","tags":[],"color":null},"outcome":"imported"})");
}

TEST_F(SoundImportTest, RefusalsLeaveTheLibraryAlone) {
  write_file(folder_ / "picked" / "a.wav", "");
  struct Case {
    const char* name;
    fs::path path;
    bool pool_only;
    std::string want;
  };
  // The two entry points word the same trouble differently, so the flag matters for empty and
  // missing files. The folder case has no extension and still gets the message about a missing
  // file, so the pool import looks for a file before it judges the format. Two cases write their
  // files while this array is being built.
  const Case cases[] = {
      {"dot wav", source(".wav"), true, "Unsupported sound format: ."},
      {"no extension", source("clip"), true, "Unsupported sound format: ."},
      {"aiff", source("clip.aiff"), true, "Unsupported sound format: .aiff"},
      {"decodable with another extension", source("clip.aiff"), false, "Unsupported sound format: .aiff"},
      {"empty, pool", folder_ / "picked" / "a.wav", true, "The selected sound file is empty"},
      {"empty, command", folder_ / "picked" / "a.wav", false, "The selected file is not a readable audio file"},
      {"not audio", [&] { write_file(folder_ / "picked" / "notes.wav", "hello"); return folder_ / "picked" / "notes.wav"; }(), false,
       "The selected file is not a readable audio file"},
      {"claims 4294967294 frames of 8 channels",
       [&] {
         // The header claims far more audio than the file holds. The expected message is the one
         // about length, so the claimed length counts and not the size on disk.
         write_file(folder_ / "picked" / "years.flac", soundboard_testing::flac_claiming_years_of_eight_channels());
         return folder_ / "picked" / "years.flac";
       }(),
       false, std::string(kSoundTooLongForImport)},
      {"missing, command", folder_ / "picked" / "gone.wav", false, "Failed to open the selected sound file"},
      {"missing, pool", folder_ / "picked" / "gone.wav", true, "The selected sound file does not exist"},
      {"folder, pool", folder_ / "picked", true, "The selected sound file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.pool_only ? add_sound_file_to_pool(paths(), c.path) : add_sound_file_to_library(paths(), c.path);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, c.want);
  }
  // No library file may exist after refusals alone, hence the fallback to an empty document. The
  // imports folder must be missing too: a refusal comes before anything is created.
  EXPECT_TRUE(read_library_document(locations().library_path).value().value_or(empty_document()).user_sounds.empty());
  EXPECT_FALSE(fs::exists(user_dir() / "imports"));
}

// A FIFO (or device) path must not hang the import, which runs under the registration lock.
TEST_F(SoundImportTest, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = folder_ / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The import runs on its own thread so that a blocked open can be noticed after ten seconds
  // instead of hanging the whole test run.
  auto pending = std::async(std::launch::async, [&] { return add_sound_file_to_library(paths(), fifo); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the FIFO for writing releases a reader stuck in open. Without it, the destructor of
    // the future would wait for that thread and the failure would never be reported.
    std::ofstream unblock(fifo);
    FAIL() << "opening a FIFO blocked";
  }
  auto reply = pending.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "The selected file is not a readable audio file");
}

TEST_F(SoundImportTest, SameBytesAreReusedUnderAnyName) {
  auto first = add_sound_file_to_library(paths(), source("one.wav"));
  ASSERT_TRUE(first.has_value());
  // Only the name and the case of the extension differ, so the digest matches the first import:
  // the sound keeps its id, and neither a second file nor a second record appears.
  auto second = add_sound_file_to_library(paths(), source("other name.WAV"));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->outcome, "reused");
  EXPECT_EQ(second->sound.id, first->sound.id);
  EXPECT_EQ(imports_folder(), std::vector<std::string>{digest_of(source("one.wav")) + ".wav"});
  EXPECT_EQ(document().user_sounds.size(), 1u);
}

TEST_F(SoundImportTest, EveryFormatImports) {
  for (const char* name : {"tone.wav", "tone.flac", "tone.ogg", "tone.mp3"}) {
    SCOPED_TRACE(name);
    // The fixture goes in under its own name, so extension and content agree. The contents differ,
    // which is why four placements are expected rather than reuse.
    auto reply = add_sound_file_to_library(paths(), source(name, name));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->outcome, "imported");
  }
  EXPECT_EQ(document().placements.size(), 4u);
}

TEST_F(SoundImportTest, NameOfOnlySeparatorsIsImportedSound) {
  // Turning the separators into spaces leaves nothing to show, so a fixed name steps in. A name
  // that starts with its only dot is kept whole, and otherwise just the last extension goes.
  auto reply = add_sound_file_to_library(paths(), source("_-_.mp3", "tone.mp3"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->sound.name, "Imported sound");
  EXPECT_EQ(import_display_name("/x/.hidden"), ".hidden");
  EXPECT_EQ(import_display_name("/x/a.b.wav"), "a.b");
}

TEST_F(SoundImportTest, PoolOnlyThenCommandPlacesIt) {
  auto pooled = add_sound_file_to_pool(paths(), source("pool.wav"));
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(pooled->outcome, "imported");
  EXPECT_TRUE(pooled->sound.pool_only);
  // The reply names the default board even though the pool import placed the sound nowhere; the
  // document's empty placements are what tell the two apart.
  EXPECT_EQ(pooled->sound.board, "default");
  EXPECT_TRUE(document().placements.empty());

  SoundboardOverlayV2 stored = document();
  stored.user_sounds.push_back(user_sound("other", "other.wav"));
  stored.user_sounds.push_back(user_sound("third", "third.wav"));
  // Orders 7 and 9 keep the two possible rules apart: counting the placements gives 2, while going
  // one past the highest would give 10.
  stored.placements = {{"p1", "other", "board-default", 7}, {"p2", "third", "board-default", 9}};
  store(stored);
  auto placed = add_sound_file_to_library(paths(), source("pool.wav"));
  ASSERT_TRUE(placed.has_value()) << placed.error().message;
  EXPECT_EQ(placed->outcome, "reused");
  const SoundboardOverlayV2 after = document();
  // The pooled sound was stored first and stays at index 0; placing it clears the flag on the same
  // record instead of adding another.
  EXPECT_FALSE(after.user_sounds[0].pool_only);
  ASSERT_EQ(after.placements.size(), 3u);
  EXPECT_EQ(after.placements[2].sound_id, pooled->sound.id);
  EXPECT_EQ(after.placements[2].order, 2u);  // the placements the document held, not the board's next
}

TEST_F(SoundImportTest, RecordWithoutChecksumMatchesByHashingAndGetsOne) {
  const fs::path picked = source("a.wav");
  // The file lies outside the imports folder, under a name that says nothing of its content, so a
  // match has to come from hashing the file itself.
  write_file(user_dir() / "mine" / "old.wav", read_file(picked));
  SoundboardOverlayV2 stored = empty_document();
  stored.user_sounds = {user_sound("old", "mine/old.wav")};
  store(stored);
  auto reply = add_sound_file_to_library(paths(), picked);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->outcome, "reused");
  EXPECT_EQ(reply->sound.id, "old");
  // The digest found is saved in the record, so a later import can compare it without hashing the
  // file again. The sound keeps its old path, and no copy is left in imports.
  EXPECT_EQ(std::get<UserImportSource>(document().user_sounds[0].source).checksum_sha256, digest_of(picked));
  EXPECT_TRUE(imports_folder().empty());
}

TEST_F(SoundImportTest, TrashedContentIsRestored) {
  const fs::path picked = source("a.wav");
  auto first = add_sound_file_to_library(paths(), picked);
  ASSERT_TRUE(first.has_value());
  SoundboardOverlayV2 stored = document();
  // Imitates a deletion by moving the record, its placement and a key binding into the trash while
  // the managed file stays on disk. Importing the same bytes has to bring all three back, not
  // create a second sound.
  stored.trash.push_back(TrashedSoundRecord{stored.user_sounds[0], stored.placements, SoundboardBinding{first->sound.id, "Ctrl+1"}});
  stored.user_sounds.clear();
  stored.placements.clear();
  store(stored);
  auto again = add_sound_file_to_library(paths(), picked);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->outcome, "restored");
  const SoundboardOverlayV2 after = document();
  EXPECT_TRUE(after.trash.empty());
  ASSERT_EQ(after.user_sounds.size(), 1u);
  EXPECT_EQ(after.placements.size(), 1u);
  EXPECT_EQ(after.bindings.size(), 1u);
}

TEST_F(SoundImportTest, OrderOnTheDefaultBoardIsHeldAtItsHighest) {
  SoundboardOverlayV2 stored = empty_document();
  stored.user_sounds = {user_sound("top", "top.wav")};
  // The order is an unsigned 32-bit number already at 4294967295. One more would wrap to 0 and put
  // the new sound first, so it shares the highest value instead.
  stored.placements = {{"p", "top", "board-default", std::numeric_limits<std::uint32_t>::max()}};
  store(stored);
  auto reply = add_sound_file_to_library(paths(), source("a.wav"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(document().placements.back().order, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(SoundImportTest, RecoveredLibraryRefusesWithoutMakingImports) {
  // A good backup beside a broken main file makes loading succeed through recovery. Both imports
  // must still refuse, and before they create the imports folder, since saving now would build on
  // recovered data.
  write_file(locations().backup_path, serialize_library_document(empty_document()).value());
  write_file(locations().library_path, "{not json");
  for (const bool pool_only : {false, true}) {
    SCOPED_TRACE(pool_only);
    auto reply = pool_only ? add_sound_file_to_pool(paths(), source("a.wav")) : add_sound_file_to_library(paths(), source("a.wav"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Soundboard metadata was recovered from backup; repair it before importing");
  }
  EXPECT_FALSE(fs::exists(user_dir() / "imports"));
}

TEST_F(SoundImportTest, CopyAndHashRefusesAnExistingTemporary) {
  const fs::path temporary = folder_ / "taken.tmp";
  write_file(temporary, "keep");
  // The temporary has to be created as a new file. Opening an existing one for writing would
  // destroy its content, so the text "keep" is checked afterwards.
  auto copied = copy_and_hash_sound_file(source("a.wav"), temporary);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message, "Failed to create a temporary managed sound");
  EXPECT_EQ(read_file(temporary), "keep");
}

TEST_F(SoundImportTest, ForeignFileAtTheManagedNameIsRefused) {
  const fs::path picked = source("a.wav");
  // The file has the name that the digest calls for but other bytes. It may be neither reused, as
  // the sound would play something else, nor overwritten, so the import fails.
  write_file(user_dir() / "imports" / (digest_of(picked) + ".wav"), "other bytes");
  auto reply = add_sound_file_to_library(paths(), picked);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Managed sound content does not match its checksum");
  EXPECT_EQ(imports_folder().size(), 1u);  // no temporary left behind
}

}  // namespace kivo::app::sound_import_test
