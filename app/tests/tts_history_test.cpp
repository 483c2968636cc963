// The speech history file: reading, adding with its limit, listing, deleting (only speech outputs
// are ever removed from disk) and its written form.
#include "app/speech/tts/tts_history.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/config_test_support.h"

namespace kivo::app::tts_history_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Works on a history.json and an outputs folder inside a temporary data folder. Most tests store a
// known list, run one of the history functions, and then compare the returned JSON with the text
// on disk. The two may differ: listing leaves out entries whose audio is not a file on disk, while
// the file keeps them until they are deleted or pushed out by the limit. The item() helper also
// creates an audio file unless it is given a path.
class TtsHistoryTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    // Output streams do not create folders, so without this neither the audio files nor a
    // hand-written history.json could be stored.
    fs::create_directories(outputs());
  }
  fs::path tts() const { return folder_ / "data" / "daze.marlquist.app" / "tts"; }
  fs::path outputs() const { return tts() / "outputs"; }
  fs::path history() const { return tts() / "history.json"; }
  std::string file_text() const {
    // Binary mode keeps the bytes exact for the comparisons. A missing file reads as an empty
    // string.
    std::ifstream in(history(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_file(const std::string& text) const { std::ofstream(history(), std::ios::binary) << text; }
  // An item whose audio is a new file in the outputs folder (or `path` as given).
  TtsHistoryItem item(const std::string& id, std::optional<fs::path> path = std::nullopt) const {
    const fs::path audio = path.value_or(outputs() / ("tts_" + id + ".wav"));
    if (!path) std::ofstream(audio) << "RIFF";
    return TtsHistoryItem{.id = id, .text = "Hello", .model_id = "kokoro-fp32", .model_name = "Kokoro",
                          .voice_id = "af_heart", .voice_label = "Heart", .language = "en",
                          .output_path = audio.string(), .duration_secs = 2.5f,
                          .created_at = "2026-12-18T09:00:00+00:00", .pitch_shift = 0, .letter_count = 5};
  }
  std::vector<std::string> ids(const std::string& json_text) const {
    auto value = base::json::parse(json_text);
    EXPECT_TRUE(value.has_value()) << json_text;
    std::vector<std::string> out;
    // Keeps order and duplicates, which the tests on the limit and on repeated ids rely on.
    for (const auto& entry : *value) out.push_back(entry["id"].get<std::string>());
    return out;
  }
  std::unique_ptr<platform::Paths> paths_;
};

TEST_F(TtsHistoryTest, NoFileListsEmptyAndTheFirstAddWritesOneItem) {
  const auto listed = tts_list_history_json(*paths_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, "[]");
  // Listing only reads: it does not create the file, which first appears with the add.
  EXPECT_FALSE(fs::exists(history()));
  ASSERT_TRUE(add_tts_history_item(*paths_, item("a")).has_value());
  EXPECT_EQ(ids(file_text()), std::vector<std::string>{"a"});
}

TEST_F(TtsHistoryTest, TheFileIsPrettyWithNullsForAbsentVoicesAndShortFloats) {
  TtsHistoryItem first = item("a");
  // A whole number has to be written as 3.0, not 3.
  first.duration_secs = 3.0f;
  ASSERT_TRUE(save_tts_history(*paths_, {first}).has_value());
  // Compared byte for byte, so key order, two-space indentation and the missing final line break
  // are all part of the format. The path goes through the JSON writer to get the same escaping as
  // in the file.
  const std::string want = fmt::format(
      "[\n  {{\n    \"id\": \"a\",\n    \"text\": \"Hello\",\n    \"modelId\": \"kokoro-fp32\",\n"
      "    \"modelName\": \"Kokoro\",\n    \"voiceId\": \"af_heart\",\n    \"voiceLabel\": \"Heart\",\n"
      "    \"language\": \"en\",\n    \"rvcVoiceId\": null,\n    \"rvcVoiceName\": null,\n"
      "    \"outputPath\": {},\n    \"durationSecs\": 3.0,\n    \"createdAt\": \"2026-12-18T09:00:00+00:00\",\n"
      "    \"appliedRvc\": false,\n    \"pitchShift\": 0,\n    \"letterCount\": 5\n  }}\n]",
      base::json::Value(first.output_path).dump());
  EXPECT_EQ(file_text(), want);
  ASSERT_TRUE(save_tts_history(*paths_, {}).has_value());
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(TtsHistoryTest, InvalidFilesFailEveryOperationAndAreNeverRewritten) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // Lacks both rvc fields as well as createdAt, yet the error names only createdAt, because the
  // rvc fields are optional.
  const std::string no_date = R"([{"id":"a","text":"t","modelId":"m","modelName":"M","voiceId":"v","voiceLabel":"V",)"
                              R"("language":"en","outputPath":"/x","durationSecs":1,"appliedRvc":false,)"
                              R"("pitchShift":0,"letterCount":1}])";
  const Case cases[] = {
      {"empty file", "", "Invalid TTS history: EOF while parsing a value at line 1 column 0"},
      {"object", "{}", "Invalid TTS history: invalid type: map, expected a sequence"},
      {"missing createdAt", no_date, "Invalid TTS history: missing field `createdAt`"},
      {"wrong item type", "[3]", "Invalid TTS history: invalid type: integer `3`, expected struct TtsHistoryItem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    const auto listed = tts_list_history_json(*paths_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), c.reason);
    const auto deleted = tts_delete_history(*paths_, "a");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), c.reason);
    // Adding has to read the old list first and stop when that fails. Starting from an empty list
    // instead would replace the damaged file with a single item.
    const auto added = add_tts_history_item(*paths_, item("n"));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.reason);
    EXPECT_EQ(file_text(), c.text);
  }
}

TEST_F(TtsHistoryTest, AddsKeepFortyAndLeaveTheDroppedAudio) {
  std::vector<TtsHistoryItem> items;
  for (int i = 0; i < 45; ++i) items.push_back(item("i" + std::to_string(i)));
  // Saving applies no limit; only adding does.
  ASSERT_TRUE(save_tts_history(*paths_, items).has_value());
  const auto listed = tts_list_history_json(*paths_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids(*listed).size(), 45u) << "a longer file written elsewhere is read whole";

  ASSERT_TRUE(add_tts_history_item(*paths_, item("new")).has_value());
  const std::vector<std::string> stored = ids(file_text());
  ASSERT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored.front(), "new");
  // The new item goes to the front and the list is cut to 40: "new" plus i0 to i38. Entries i39 to
  // i44 are dropped, but their audio stays on disk.
  EXPECT_EQ(stored.back(), "i38");
  EXPECT_TRUE(fs::exists(outputs() / "tts_i44.wav"));
}

TEST_F(TtsHistoryTest, ListingAndDeletingFollowTheAudioOnDisk) {
  fs::create_directories(outputs() / "a-folder");
  TtsHistoryItem gone = item("gone");
  fs::remove(gone.output_path);
  TtsHistoryItem folder_item = item("folder", outputs() / "a-folder");
  std::vector<TtsHistoryItem> items = {item("dup"), item("keep"), gone, folder_item};
  // Same id and same audio path as the first entry; only the text differs.
  items.push_back(items[0]);
  items.back().text = "second";
  ASSERT_TRUE(save_tts_history(*paths_, items).has_value());
  const std::string before = file_text();

  const auto listed = tts_list_history_json(*paths_);
  ASSERT_TRUE(listed.has_value());
  // An entry is listed only if its path is a file, so the removed audio and the folder are left
  // out. Both are still in history.json, as the next deletion shows.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"dup", "keep", "dup"}));

  const auto nothing = tts_delete_history(*paths_, "no-such-id");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(ids(*nothing), (std::vector<std::string>{"dup", "keep", "dup"}));
  EXPECT_EQ(file_text(), before) << "no match writes nothing";

  const auto one_dup = tts_delete_history(*paths_, "dup");
  ASSERT_TRUE(one_dup.has_value());
  // A deletion takes only the first entry with the id. The second dup stays in the file, but its
  // audio went with the first, so it is no longer listed.
  EXPECT_EQ(ids(file_text()), (std::vector<std::string>{"keep", "gone", "folder", "dup"}));
  EXPECT_EQ(ids(*one_dup), (std::vector<std::string>{"keep"})) << "both dup items named the same file";

  // Entries that listing leaves out can still be deleted by id. The folder one loses its entry,
  // but the folder stays.
  ASSERT_TRUE(tts_delete_history(*paths_, "gone").has_value());
  ASSERT_TRUE(tts_delete_history(*paths_, "folder").has_value());
  EXPECT_TRUE(fs::is_directory(outputs() / "a-folder"));
  EXPECT_EQ(ids(file_text()), (std::vector<std::string>{"keep", "dup"}));
}

TEST_F(TtsHistoryTest, DeletingAnItemRemovesOnlyASpeechOutputFile) {
  // An edited history must not reach files outside the outputs folder, through a path or a link.
  const fs::path outside = folder_ / "notes.txt";
  std::ofstream(outside) << "keep me";
  // The name and place look like a speech output, so only following the link shows that the file
  // lies elsewhere.
  const fs::path link = outputs() / "tts_link.wav";
  fs::create_symlink(outside, link);
  // Four steps up lead from outputs through tts, the app folder and data to folder_, so this is
  // notes.txt again. The path still begins with the outputs folder, so comparing the unresolved
  // text would accept it.
  const fs::path escape = outputs() / ".." / ".." / ".." / ".." / "notes.txt";
  const TtsHistoryItem inside = item("inside");
  ASSERT_TRUE(save_tts_history(*paths_, {item("plain", outside), item("link", link), item("dots", escape), inside})
                  .has_value());

  for (const char* id : {"plain", "link", "dots"}) {
    SCOPED_TRACE(id);
    // The deletion succeeds and drops the entry; only the removal of the outside file is held
    // back.
    ASSERT_TRUE(tts_delete_history(*paths_, id).has_value());
    EXPECT_TRUE(fs::exists(outside));
  }
  // Shows that audio really is removed when it lies in the outputs folder, so the loop above does
  // not pass merely because nothing is ever deleted.
  ASSERT_TRUE(tts_delete_history(*paths_, "inside").has_value());
  EXPECT_FALSE(fs::exists(inside.output_path));
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(TtsHistoryTest, ReadingToleratesExtraKeysAndNullVoices) {
  // rvcVoiceId is absent and rvcVoiceName is null, and both forms are accepted. The whole-number
  // duration and the createdAt of "c" load too, so the date is not checked here. x.wav does not
  // exist, which matters to listing but not to loading.
  write_file(fmt::format(R"([{{"id":"a","text":"t","modelId":"m","modelName":"M","voiceId":"v","voiceLabel":"V",)"
                         R"("language":"en","outputPath":{},"durationSecs":1,"createdAt":"c","appliedRvc":true,)"
                         R"("pitchShift":-3,"letterCount":1,"extra":1,"rvcVoiceName":null}}])",
                         base::json::Value((outputs() / "x.wav").string()).dump()));
  const auto loaded = load_tts_history(*paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE((*loaded)[0].rvc_voice_id.has_value());
  EXPECT_EQ((*loaded)[0].pitch_shift, -3);
  // Adding rewrites the whole file from the loaded items, so the unknown key disappears and the
  // absent voice id is written out as null.
  ASSERT_TRUE(add_tts_history_item(*paths_, item("b")).has_value());
  EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("extra")));
  EXPECT_THAT(file_text(), HasSubstr("\"rvcVoiceId\": null"));
}

}  // namespace kivo::app::tts_history_test
