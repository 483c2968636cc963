// Removing sounds: trashing, uninstalling, hiding, and dropping sounds whose file is missing.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/sound_removal.h"
#include "app/soundboard/soundboard_library/sound_unhide.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::sound_removal_test {

namespace fs = std::filesystem;
using soundboard_testing::community_sound;
using soundboard_testing::empty_document;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Removes sounds of each kind through remove_sound and remove_missing_sound, then checks the
// reply, the library document and the media files together. The fixture sets up both sides of each
// choice: files that exist or not, and one file shared by two sounds. Shortcuts are followed as
// well, since a removed sound's binding is parked and unhide_bundled_sound has to deal with it
// later.
class SoundRemovalTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.wav","board":"default"},)"
                    R"({"id":"lost","name":"Lost","path":"lost.wav","board":"default"}],"boards":["default"]})");
    write_file(bundled_dir() / "horn.wav", "h");
    // No file is written for "gone", "vanished" or the built-in "lost"; their absence is what the
    // missing-file cases rely on.
    for (const char* path : {"imports/mine.wav", "community_memes/meme.mp3", "community_memes/shared.mp3"}) {
      write_file(user_dir() / path, path);
    }
    SoundboardOverlayV2 document = empty_document();
    // "twin" points at the same file as the community sound "shared", so uninstalling "shared"
    // must leave the file in place.
    document.user_sounds = {user_sound("mine", "imports/mine.wav"), user_sound("gone", "imports/gone.wav"),
                            user_sound("twin", "community_memes/shared.mp3")};
    document.community_sounds = {community_sound("meme", "community_memes/meme.mp3"),
                                 community_sound("shared", "community_memes/shared.mp3"),
                                 community_sound("vanished", "community_memes/vanished.mp3")};
    document.placements = {{"p1", "mine", "board-default", 0}, {"p2", "meme", "board-default", 1}, {"p3", "twin", "board-default", 2}};
    document.bindings = {{"mine", "Ctrl+1"}, {"meme", "Ctrl+2"}, {"horn", "Ctrl+3"}};
    store(document);
  }
  void store(const SoundboardOverlayV2& document) const {
    write_file(locations().library_path, serialize_library_document(document).value());
  }
  SoundboardOverlayV2 stored() const { return read_library_document(locations().library_path).value().value(); }
};

TEST_F(SoundRemovalTest, EachKindOfSoundGoesItsWay) {
  struct Case {
    const char* name;
    bool missing_command;
    std::string id;
    std::string want;  // the reply, or the failure text
  };
  // The rows run in order on one library that is not reset between them. "built-in again" needs
  // the row before it to have hidden "horn", and "file present" needs shared.mp3 to have survived
  // the uninstall of "shared".
  const Case cases[] = {
      {"user sound", false, "mine", R"({"soundId":"mine","action":"trashed","mediaRemoved":false,"cleanupPending":false})"},
      {"community sound", false, "meme", R"({"soundId":"meme","action":"uninstalled","mediaRemoved":true,"cleanupPending":false})"},
      {"community file another sound uses", false, "shared",
       R"({"soundId":"shared","action":"uninstalled","mediaRemoved":false,"cleanupPending":false})"},
      {"built-in", false, "horn", R"({"soundId":"horn","action":"hidden","mediaRemoved":false,"cleanupPending":false})"},
      {"built-in again", false, "horn", "That bundled sound is already hidden"},
      {"unknown", false, "nobody", "The selected sound no longer exists"},
      {"missing user file", true, "gone", R"({"soundId":"gone","action":"removed_missing","mediaRemoved":false,"cleanupPending":false})"},
      {"missing community file", true, "vanished",
       R"({"soundId":"vanished","action":"uninstalled","mediaRemoved":false,"cleanupPending":false})"},
      {"file present", true, "twin", "That sound file is available and does not need repair"},
      {"missing built-in file", true, "lost", "Bundled sound files can only be repaired by reinstalling Kivo Daze"},
      {"unknown, missing command", true, "nobody", "The selected sound no longer exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = c.missing_command ? remove_missing_sound(paths(), c.id) : remove_sound(paths(), c.id);
    // Success and failure both become text, so one column covers them, and a mismatch prints the
    // actual reply or error.
    EXPECT_EQ(removed ? sound_removal_json(*removed) : removed.error().message, c.want);
  }
  const SoundboardOverlayV2 after = stored();
  // Only "mine" lands in the trash; "gone" had no file left and its entry is dropped outright.
  ASSERT_EQ(after.trash.size(), 1u);
  EXPECT_EQ(after.trash[0].placements.size(), 1u);
  // A trashed sound carries its placement and shortcut in its own trash record, which is why
  // Ctrl+1 does not appear in removed_bindings below.
  EXPECT_EQ(after.trash[0].binding, (SoundboardBinding{"mine", "Ctrl+1"}));
  EXPECT_TRUE(fs::exists(user_dir() / "imports/mine.wav"));
  EXPECT_FALSE(fs::exists(user_dir() / "community_memes/meme.mp3"));
  EXPECT_TRUE(fs::exists(user_dir() / "community_memes/shared.mp3"));
  // Shortcuts of uninstalled and hidden sounds are parked here in order of removal, "meme" before
  // "horn".
  EXPECT_EQ(after.removed_bindings, (std::vector<SoundboardBinding>{{"meme", "Ctrl+2"}, {"horn", "Ctrl+3"}}));
  // These are "meme", "shared" and "vanished": a community sound is listed whether or not its file
  // was deleted or even existed.
  EXPECT_EQ(after.uninstalled_community_sounds.size(), 3u);
  EXPECT_TRUE(after.hidden_bundled_sound_ids.contains("horn"));
  EXPECT_EQ(after.user_sounds.size(), 1u);  // only "twin" is left
}

TEST_F(SoundRemovalTest, RecoveredLibraryRefusesBoth) {
  // A valid backup beside an unreadable library makes the load succeed by recovery, the state in
  // which both commands must refuse, each with its own wording.
  write_file(locations().backup_path, serialize_library_document(empty_document()).value());
  write_file(locations().library_path, "{not json");
  EXPECT_EQ(remove_sound(paths(), "mine").error().message, "Soundboard metadata was recovered from backup; repair it before removing sounds");
  EXPECT_EQ(remove_missing_sound(paths(), "gone").error().message,
            "Soundboard metadata was recovered from backup; repair it before removing entries");
}


TEST_F(SoundRemovalTest, UnhidingBringsTheParkedShortcutBackWhenFree) {
  ASSERT_TRUE(remove_sound(paths(), "horn").has_value());
  auto unhidden = unhide_bundled_sound(paths(), "horn");
  ASSERT_TRUE(unhidden.has_value()) << unhidden.error().message;
  EXPECT_EQ(unhidden->id, "horn");
  // "horn" regains Ctrl+3. The fixture stored mine, meme, horn, but the list is expected in order
  // of sound id, so the comparison depends on that order.
  EXPECT_EQ(stored().bindings, (std::vector<SoundboardBinding>{{"horn", "Ctrl+3"}, {"meme", "Ctrl+2"}, {"mine", "Ctrl+1"}}));
  EXPECT_TRUE(stored().removed_bindings.empty());

  ASSERT_TRUE(remove_sound(paths(), "horn").has_value());
  SoundboardOverlayV2 document = stored();
  // Hiding "horn" again has just freed Ctrl+3, so "twin" can hold it without a clash in the stored
  // document.
  document.bindings.push_back({"twin", "Ctrl+3"});  // the combination is taken meanwhile
  store(document);
  ASSERT_TRUE(unhide_bundled_sound(paths(), "horn").has_value());
  // A taken combination does not stop the unhide. The parked shortcut is discarded rather than
  // kept for later, leaving three bindings: "mine", "meme" and "twin".
  EXPECT_TRUE(stored().removed_bindings.empty());
  EXPECT_EQ(stored().bindings.size(), 3u);

  EXPECT_EQ(unhide_bundled_sound(paths(), "horn").error().message, "That bundled sound is not hidden");
  // "mine" exists, but as a user sound; the lookup covers built-in sounds only, so the text
  // differs from that for a visible "horn".
  EXPECT_EQ(unhide_bundled_sound(paths(), "mine").error().message, "That bundled sound no longer exists");
}

}  // namespace kivo::app::sound_removal_test
