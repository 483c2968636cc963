// Speech outputs saved elsewhere and added to the soundboard: only speech outputs are copied, the
// sound gets its name, the one tag "tts" and, at best effort, its icon.
#include "app/speech/tts/tts_output.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"

namespace kivo::app::tts_output_test {

namespace fs = std::filesystem;
using soundboard_testing::read_file;
using soundboard_testing::write_file;
using ::testing::StartsWith;

// Runs tts_save_file and tts_add_to_soundboard on real files in a temporary folder and then checks
// the disk and the library document, not just the return values. SetUp places one recording,
// tts_1.wav, in the outputs folder beside an empty sound catalogue, and the tests use it as the
// valid source. A save needs its destination registered as a picked file first, which
// chosen_for_saving does in place of a dialog. Lookups in the library reread it from disk into a
// document the fixture keeps.
class TtsOutputTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[],"boards":["default"]})");
    fs::create_directories(outputs());
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", output());
  }
  fs::path outputs() const { return folder_ / "data" / "daze.marlquist.app" / "tts" / "outputs"; }
  fs::path output() const { return outputs() / "tts_1.wav"; }
  // Rereads the library on every call, so a test sees what was really stored. The pointer refers
  // into document_ and is valid only until the next call; an unknown id gives null. Both value()
  // calls throw if the library can't be read or doesn't exist yet, so call this after a successful
  // add.
  const SoundRecord* sound(const std::string& id) const {
    document_ = read_library_document(locations().library_path).value().value();
    for (const SoundRecord& record : document_.user_sounds) {
      if (record.id == id) return &record;
    }
    return nullptr;
  }
  // Held as a member so that the record returned by sound() outlives the call, and mutable because
  // that const method refills it.
  mutable SoundboardOverlayV2 document_;
};

// A place the user chose in the save dialog.
fs::path chosen_for_saving(const fs::path& path) {
  // The purpose matters as well as the path: a place remembered for reading does not allow a save.
  platform::remember_picked_file(path, platform::PickedFor::kWriting);
  return path;
}

TEST_F(TtsOutputTest, SavingCopiesOnlySpeechOutputs) {
  const fs::path target = chosen_for_saving(folder_ / "saved.wav");
  // Older content at the target shows that a save replaces an existing file once the user picked
  // it.
  write_file(target, "old");
  // Picked in advance so that the refused sources below are not paired with a destination the user
  // never chose.
  chosen_for_saving(folder_ / "copy.wav");
  chosen_for_saving(folder_ / "none" / "x.wav");
  ASSERT_TRUE(tts_save_file(paths(), output().string(), target.string()).has_value());
  EXPECT_EQ(read_file(target), read_file(output()));
  EXPECT_TRUE(fs::exists(output())) << "a copy, not a move";

  const fs::path outside = folder_ / "elsewhere.wav";
  write_file(outside, "private");
  // The link has a fitting name and lies in the outputs folder, but it leads outside, so checking
  // the folder and name alone would let it through.
  fs::create_symlink(outside, outputs() / "tts_link.wav");
  fs::create_directories(outputs() / "tts_folder.wav");
  // The last source begins with the outputs folder and climbs four levels, through tts,
  // daze.marlquist.app and data up to folder_, so it names the same elsewhere.wav as the first
  // one.
  for (const fs::path& source : {outside, outputs() / "tts_link.wav", outputs() / "tts_folder.wav",
                                 outputs() / ".." / ".." / ".." / ".." / "elsewhere.wav"}) {
    SCOPED_TRACE(source.string());
    const auto saved = tts_save_file(paths(), source.string(), (folder_ / "copy.wav").string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error(), StartsWith("Failed to save audio: "));
    // A refusal must not leave even an empty file at the destination.
    EXPECT_FALSE(fs::exists(folder_ / "copy.wav"));
  }
  // This destination was picked, but its parent folder "none" was never created, so the error
  // comes from the file system and not from the picking rule.
  const auto no_folder = tts_save_file(paths(), output().string(), (folder_ / "none" / "x.wav").string());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "Failed to save audio: No such file or directory (0x00000002)");
}

// The page names the destination; only a place the save dialog handed over is written.
TEST_F(TtsOutputTest, SavingWritesOnlyWhereTheSaveDialogPointed) {
  const fs::path precious = folder_ / "precious.txt";
  write_file(precious, "the user's");
  const fs::path autostart = folder_ / "config" / "autostart" / "kivo.desktop";
  // The parent exists, so a missing folder can't be what stops the write.
  fs::create_directories(autostart.parent_path());
  platform::remember_picked_file(folder_ / "read-only-pick.wav", platform::PickedFor::kReading);
  // Four ways to lack permission: an existing file and a new one that were not picked, a place
  // picked for reading only, and a relative path.
  for (const fs::path& destination : {precious, autostart, folder_ / "read-only-pick.wav", fs::path("saved.wav")}) {
    SCOPED_TRACE(destination.string());
    const auto saved = tts_save_file(paths(), output().string(), destination.string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Failed to save audio: choose where to save it in the save dialog");
  }
  EXPECT_EQ(read_file(precious), "the user's");
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(folder_ / "read-only-pick.wav"));
  // A relative destination would have landed in the working directory of the test.
  EXPECT_FALSE(fs::exists(fs::current_path() / "saved.wav"));
}

TEST_F(TtsOutputTest, AddingNamesTagsAndDecoratesTheSound) {
  struct Case {
    const char* name;
    std::optional<std::string> icon;
    const char* want_name;
    const char* want_icon;
  };
  const std::string long_icon(400'001, 'i');
  // Exactly 100 characters is the longest accepted name; the next test uses 101.
  const std::string hundred(100, 'n');
  // The same bytes are the same sound each time: a blank or too long icon leaves the earlier one.
  const Case cases[] = {
      {" \t ", std::nullopt, "TTS clip", ""},
      {"  Greeting ", std::string("  \xF0\x9F\x91\x8B "), "Greeting", "\xF0\x9F\x91\x8B"},
      {hundred.c_str(), std::string("   "), hundred.c_str(), "\xF0\x9F\x91\x8B"},
      {"Big icon", long_icon, "Big icon", "\xF0\x9F\x91\x8B"},
  };
  // The rows build on each other, so their order matters: the second sets the icon that the third
  // and fourth expect to find unchanged, while each row replaces the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_name);
    const auto id = tts_add_to_soundboard(paths(), {output().string(), c.name, c.icon});
    ASSERT_TRUE(id.has_value()) << id.error();
    const SoundRecord* record = sound(*id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, c.want_name);
    EXPECT_EQ(record->tags, std::vector<std::string>{"tts"});
    EXPECT_EQ(record->icon, c.want_icon);
  }
}

TEST_F(TtsOutputTest, RefusalsAndATooLongNameKeepTheImportedSound) {
  fs::create_directories(outputs() / "a-folder");
  // A folder is treated like a missing file, since only a regular file counts as a recording.
  for (const fs::path& gone : {outputs() / "missing.wav", outputs() / "a-folder"}) {
    const auto id = tts_add_to_soundboard(paths(), {gone.string(), "x", std::nullopt});
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "That recording is no longer on disk.");
  }
  const fs::path elsewhere = folder_ / "elsewhere.wav";
  // A real copy of the recording, so its location is the only reason for the refusal.
  fs::copy_file(output(), elsewhere);
  const auto outside = tts_add_to_soundboard(paths(), {elsewhere.string(), "x", std::nullopt});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "Only a speech output of Kivo can be added to the soundboard.");
  // None of the refusals so far got as far as creating the library.
  EXPECT_FALSE(fs::exists(locations().library_path));
  const auto id = tts_add_to_soundboard(paths(), {output().string(), std::string(101, 'n'), std::nullopt});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "Sound name must be between 1 and 100 characters");
  // The name is checked after the import: the call reports an error, yet the sound stays in the
  // library.
  ASSERT_EQ(read_library_document(locations().library_path).value().value().user_sounds.size(), 1u);
}

}  // namespace kivo::app::tts_output_test
