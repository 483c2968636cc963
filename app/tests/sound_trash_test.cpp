// The trash: listing, restoring and emptying it with the two-phase removal of media files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::sound_trash_test {

namespace fs = std::filesystem;
using soundboard_testing::empty_document;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Runs listing, restoring and emptying against a library stored on disk with one active user
// sound, one hidden bundled sound and three trashed ones. SetUp writes the catalogue, the media
// and the document, in that order, after the base class's own SetUp. The tests check the returned
// value first and then read the document back through stored(), so a change made only in memory
// does not pass. They also look at the media files and at the pending folder, which must end up
// empty whether an operation succeeds or fails.
class SoundTrashTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.wav","board":"default"}],"boards":["default"]})");
    // No record refers to solo.wav, so emptying the trash must leave it alone.
    for (const char* path : {"imports/shared.wav", "imports/kept.wav", "imports/solo.wav"}) write_file(user_dir() / path, path);
    SoundboardOverlayV2 document = empty_document();
    document.user_boards = {{"u1", "Party", 0}};
    document.user_sounds = {user_sound("kept", "imports/kept.wav")};
    document.placements = {{"pk", "kept", "board-default", 0}};
    document.bindings = {{"kept", "Ctrl+1"}};
    document.hidden_bundled_sound_ids = {"horn"};
    document.bundled_overrides["horn"] = SoundOverride{.name = "Trumpet"};
    // The three records name two files: "one" and "two" share shared.wav, while "three" shares
    // kept.wav with the active sound. "one" also wants Ctrl+1, which "kept" already holds, and
    // "two" was placed on a board that is not in user_boards.
    document.trash = {
        TrashedSoundRecord{user_sound("one", "imports/shared.wav"), {{"p1", "one", "u1", 0}}, SoundboardBinding{"one", "Ctrl+1"}},
        TrashedSoundRecord{user_sound("two", "imports/shared.wav"), {{"p2", "two", "gone", 0}}, SoundboardBinding{"two", "Ctrl+2"}},
        TrashedSoundRecord{user_sound("three", "imports/kept.wav"), {}, std::nullopt},
    };
    store(document);
  }
  void store(const SoundboardOverlayV2& document) const {
    write_file(locations().library_path, serialize_library_document(document).value());
  }
  // The outer value is the outcome of the read and the inner one is empty when no file exists, so
  // a library must have been stored first.
  SoundboardOverlayV2 stored() const { return read_library_document(locations().library_path).value().value(); }
  bool pending_folder_is_empty() const {
    const fs::path pending = user_dir() / kPendingRemovalsFolder;
    return !fs::exists(pending) || fs::is_empty(pending);
  }
};

TEST_F(SoundTrashTest, ListingNamesBoardsAndHiddenBuiltins) {
  auto listed = list_removed_sounds(paths());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_NE(listed->find(R"("id":"one","name":"one","path":"imports/shared.wav","icon":"","category":"general","board":"Party")"),
            std::string::npos) << *listed;
  // The record's board id "gone" matches no board, so the listing falls back to "default".
  EXPECT_NE(listed->find(R"("id":"two","name":"two","path":"imports/shared.wav","icon":"","category":"general","board":"default")"),
            std::string::npos) << *listed;
  // The name comes from the override, not from the catalogue's "Horn".
  EXPECT_NE(listed->find(R"("hiddenBundledSounds":[{"poolOnly":false,"id":"horn","name":"Trumpet")"), std::string::npos) << *listed;
}

TEST_F(SoundTrashTest, EmptyingDeletesOnlyUnusedFilesOnce) {
  auto emptied = empty_trash(paths());
  ASSERT_TRUE(emptied.has_value()) << emptied.error().message;
  // The count is of records, not files: three records go, but only shared.wav is deleted.
  EXPECT_EQ(empty_trash_json(*emptied), R"({"removedCount":3,"cleanupPending":false})");
  EXPECT_FALSE(fs::exists(user_dir() / "imports/shared.wav"));
  EXPECT_TRUE(fs::exists(user_dir() / "imports/kept.wav"));  // a user sound still uses it
  EXPECT_TRUE(fs::exists(user_dir() / "imports/solo.wav"));
  EXPECT_TRUE(stored().trash.empty());
  EXPECT_TRUE(pending_folder_is_empty());
}

TEST_F(SoundTrashTest, FailedSaveMovesFilesBack) {
  // A folder in the backup's place makes the save fail after the files were staged.
  write_file(locations().backup_path / "blocker", "x");
  auto emptied = empty_trash(paths());
  ASSERT_FALSE(emptied.has_value());
  EXPECT_TRUE(fs::exists(user_dir() / "imports/shared.wav"));
  // The records must survive together with the file they name, or a later restore would find no
  // media.
  EXPECT_EQ(stored().trash.size(), 3u);
  EXPECT_TRUE(pending_folder_is_empty());
}

TEST_F(SoundTrashTest, StagedFolderLeftBehindIsFinishedByTheNextLoad) {
  SoundboardOverlayV2 document = stored();
  // With the trash cleared before staging, the disk looks as it does when the save succeeded but
  // the staged files were not yet deleted.
  document.trash.clear();
  store(document);
  auto staged = stage_media_removal(user_dir(), {"imports/solo.wav", "imports/kept.wav"});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  // Staging does not ask whether a file is in use, so kept.wav is moved too.
  EXPECT_EQ(staged->moves.size(), 2u);
  EXPECT_FALSE(fs::exists(user_dir() / "imports/solo.wav"));
  // The callback does nothing, so the load itself must settle the staged files.
  ASSERT_TRUE(read_library(paths(), [](LibraryTransaction&) -> base::Result<int> { return 0; }).has_value());
  EXPECT_FALSE(fs::exists(user_dir() / "imports/solo.wav"));  // unused: deleted
  EXPECT_TRUE(fs::exists(user_dir() / "imports/kept.wav"));   // still used: put back
  EXPECT_TRUE(pending_folder_is_empty());
}

TEST_F(SoundTrashTest, RestoreAfterADeletedBoardAndATakenCombination) {
  auto restored = restore_trashed_sound(paths(), "two");
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(restored->board, "default");
  auto one = restore_trashed_sound(paths(), "one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->board, "Party");
  const SoundboardOverlayV2 after = stored();
  // "one" comes back without Ctrl+1, because "kept" still holds it; "two" gets its free Ctrl+2
  // back.
  EXPECT_EQ(after.bindings, (std::vector<SoundboardBinding>{{"kept", "Ctrl+1"}, {"two", "Ctrl+2"}}));
  EXPECT_EQ(after.trash.size(), 1u);
  ASSERT_EQ(after.placements.size(), 3u);
  EXPECT_EQ(after.placements[1].board_id, "board-default");
  // "kept" has order 0 on the default board, so the restored sound is appended with order 1.
  EXPECT_EQ(after.placements[1].order, 1u);
}

TEST_F(SoundTrashTest, RestoreRefusals) {
  fs::remove(user_dir() / "imports/shared.wav");
  auto missing = restore_trashed_sound(paths(), "one");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "The sound file is missing, so this item cannot be restored");
  auto gone = restore_trashed_sound(paths(), "nobody");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "That sound is no longer in the trash");
  EXPECT_EQ(stored().trash.size(), 3u);

  write_file(locations().backup_path, serialize_library_document(empty_document()).value());
  write_file(locations().library_path, "{not json");
  // The recovered document has an empty trash, yet the answer is not "no longer in the trash":
  // recovery is checked before the sound is looked up.
  EXPECT_EQ(restore_trashed_sound(paths(), "three").error().message,
            "Soundboard metadata was recovered from backup; repair it before restoring sounds");
  EXPECT_EQ(empty_trash(paths()).error().message, "Soundboard metadata was recovered from backup; repair it before emptying trash");
  EXPECT_TRUE(list_removed_sounds(paths()).has_value());
}

}  // namespace kivo::app::sound_trash_test
