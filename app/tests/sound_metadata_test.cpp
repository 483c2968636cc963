// Renaming and retagging sounds: records for user and community sounds, overrides for built-in ones.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/sound_metadata.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::sound_metadata_test {

namespace fs = std::filesystem;
using soundboard_testing::community_sound;
using soundboard_testing::empty_document;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// Drives update_sound_metadata against a library file on disk and checks both its reply and what
// the file then holds. The fixture writes a catalogue of built-in sounds and a document with one
// user, one community, one hidden and one trashed sound, so each test picks its case by id.
// Results are read back through stored(), which parses the file anew, so a change that never
// reached the disk would fail.
class SoundMetadataTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.wav","board":"default","tags":["brass","loud"]},)"
                    R"({"id":"bell","name":"Bell","path":"bell.wav","board":"default"}],"boards":["default"]})");
    store_initial();
  }

  // Kept apart from SetUp because the table test calls it before each case, undoing the previous
  // case's rename.
  void store_initial() const {
    SoundboardOverlayV2 document = empty_document();
    document.user_sounds = {user_sound("mine", "mine.wav")};
    document.user_sounds[0].tags = {"old"};
    document.community_sounds = {community_sound("meme", "community_memes/meme.mp3")};
    document.hidden_bundled_sound_ids = {"bell"};
    document.trash = {TrashedSoundRecord{user_sound("binned", "binned.wav"), {}, std::nullopt}};
    store(document);
  }

  void store(const SoundboardOverlayV2& document) const {
    write_file(locations().library_path, serialize_library_document(document).value());
  }
  SoundboardOverlayV2 stored() const { return read_library_document(locations().library_path).value().value(); }
};

TEST_F(SoundMetadataTest, NamesAndTagsAreTrimmedAndBounded) {
  std::string hundred;
  // Each "é" takes two bytes in UTF-8, so this name is 100 characters but 200 bytes; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "é";
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("t" + std::to_string(i));
  struct Case {
    const char* name;
    std::string sound_name;
    std::vector<std::string> tags;
    std::string want_error;
    std::string want_name;
    std::vector<std::string> want_tags;
  };
  // An empty want_error marks a case that must succeed. Blank tags are dropped after trimming, and
  // surplus tags are cut without an error: 25 go in, t0 to t19 stay.
  const Case cases[] = {
      {"trimmed", "  Door knock \t", {" knock ", "", " ", "door"}, "", "Door knock", {"knock", "door"}},
      {"100 two-byte characters", hundred, {}, "", hundred, {}},
      {"101 characters", hundred + "x", {"a"}, "Sound name must be between 1 and 100 characters", "mine", {"old"}},
      {"only spaces", "   ", {}, "Sound name must be between 1 and 100 characters", "mine", {"old"}},
      {"first 20 of 25", "Many", many, "", "Many", std::vector<std::string>(many.begin(), many.begin() + 20)},
      {"duplicates kept", "Dup", {"a", "a"}, "", "Dup", {"a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_initial();
    auto view = update_sound_metadata(paths(), "mine", c.sound_name, c.tags);
    if (c.want_error.empty()) {
      ASSERT_TRUE(view.has_value()) << view.error().message;
    } else {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().message, c.want_error);
    }
    // Checked after refusals too: the 101-character case also passes the tag "a", yet "old" must
    // remain, so a bad name blocks the whole change.
    EXPECT_EQ(stored().user_sounds[0].name, c.want_name);
    EXPECT_EQ(stored().user_sounds[0].tags, c.want_tags);
  }
}

TEST_F(SoundMetadataTest, CommunitySoundChangesInItsRecord) {
  ASSERT_TRUE(update_sound_metadata(paths(), "meme", "Meme", {}).has_value());
  EXPECT_EQ(stored().community_sounds[0].name, "Meme");
}

TEST_F(SoundMetadataTest, BuiltinSoundKeepsOnlyItsDifferencesInTheOverride) {
  ASSERT_TRUE(update_sound_metadata(paths(), "horn", "Trumpet", {"brass", "loud"}).has_value());
  // Comparing the whole override shows that tags equal to the catalogue's are not stored beside
  // the new name.
  EXPECT_EQ(stored().bundled_overrides.at("horn"), SoundOverride{.name = "Trumpet"});
  auto view = update_sound_metadata(paths(), "horn", "Horn", {"brass", "loud"});
  ASSERT_TRUE(view.has_value());
  // With name and tags both back at the catalogue's values nothing differs, so the entry itself
  // must go.
  EXPECT_FALSE(stored().bundled_overrides.contains("horn"));

  SoundboardOverlayV2 document = stored();
  // The icon is not an argument of the update, so it must survive while the name, equal to the
  // catalogue's again, is cleared.
  document.bundled_overrides["horn"] = SoundOverride{.name = "Trumpet", .icon = "🎺"};
  store(document);
  ASSERT_TRUE(update_sound_metadata(paths(), "horn", "Horn", {"quiet"}).has_value());
  EXPECT_EQ(stored().bundled_overrides.at("horn"), (SoundOverride{.icon = "🎺", .tags = std::vector<std::string>{"quiet"}}));
}

TEST_F(SoundMetadataTest, HiddenBuiltinRenamesTrashedSoundDoesNot) {
  EXPECT_TRUE(update_sound_metadata(paths(), "bell", "Ding", {}).has_value());
  auto binned = update_sound_metadata(paths(), "binned", "Back", {});
  ASSERT_FALSE(binned.has_value());
  EXPECT_EQ(binned.error().message, "The selected sound no longer exists");
}

TEST_F(SoundMetadataTest, RecoveredLibraryRefusesEvenUnknownIds) {
  write_file(locations().backup_path, serialize_library_document(empty_document()).value());
  write_file(locations().library_path, "{not json");
  // The id is unknown on purpose: getting the recovery text instead of "no longer exists" proves
  // the recovery check runs before the lookup.
  auto view = update_sound_metadata(paths(), "nobody", "Name", {});
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message, "Soundboard metadata was recovered from backup; repair it before editing sounds");
}

}  // namespace kivo::app::sound_metadata_test
