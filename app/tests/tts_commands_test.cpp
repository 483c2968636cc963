// The speech commands through the dispatcher, as the bridge calls them: argument names and the
// reader's texts, the task bindings, and a generation over the generated Supertonic model with
// its progress events.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/speech/tts/tts_services.h"
#include "app/tests/command_test_support.h"
#include "app/tests/tts_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::tts_commands_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends JSON payloads through call() and compares the JSON that comes back, with TtsServices
// registered as shared state behind the commands. The catalogue is replaced by a single test
// model, and progress events are collected in events_ under a mutex. One test covers refusals and
// commands with nothing to do; the other follows one model from not installed through a generation
// to the deletion of its history item.
class TtsCommandsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    services_ = std::make_shared<TtsServices>();
    services_->catalogue = {tts_testing::supertonic_entry()};
    services_->downloads.emit = [this](std::string event, base::json::Value payload) {
      // The lock lets emit run on another thread than the test body, which takes the same mutex to
      // read events_.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(event), std::move(payload));
    };
    states_.add(typeid(TtsServices), "TtsServices", services_);
  }
  // Has to name the folder the commands themselves use, because the generation test installs the
  // model here by hand and expects the next listing to find it.
  fs::path tts() const { return folder_ / "data" / "daze.marlquist.app" / "tts"; }
  std::shared_ptr<TtsServices> services_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, base::json::Value>> events_;
};

TEST_F(TtsCommandsTest, ArgumentsAndRefusalsComeBackAsTheCommandsTexts) {
  struct Case {
    const char* command;
    std::string payload;
    std::string want;
    bool ok;
  };
  // A refusal is itself a JSON string, so the wanted texts include their quotes. Some rows also
  // fix the order of checks: blank text is reported although the model is not installed either,
  // and a missing name is reported although the recording does not exist. Deleting a model that is
  // not installed, cancelling when nothing is downloading and deleting an unknown history id all
  // succeed.
  const Case cases[] = {
      {"tts_synthesize", R"({"request":["a","supertonic-test","M5"]})",
       R"("invalid args `request` for command `tts_synthesize`: invalid length 6, expected struct TtsSynthesizeRequest with 10 elements")",
       false},
      {"tts_synthesize", R"({"request":{"text":"   ","modelId":"supertonic-test","voiceId":"M5"}})",
       R"("Enter some text to speak.")", false},
      {"tts_synthesize", R"({"request":{"text":"Hi","modelId":"supertonic-test","voiceId":"M5"}})",
       R"("Download this TTS model before generating.")", false},
      {"tts_download_model", R"({"modelId":"kokoro-fp32"})", R"("Unknown TTS model.")", false},
      {"tts_delete_model", R"({"modelId":"a/b"})", R"("Unknown TTS model.")", false},
      {"tts_delete_model", R"({"modelId":"supertonic-test"})", "null", true},
      {"tts_cancel_download", R"({"modelId":"supertonic-test"})", "null", true},
      {"tts_list_history", "{}", "[]", true},
      {"tts_delete_history", R"({"id":"x"})", "[]", true},
      {"tts_save_file", R"({"sourcePath":"/etc/hostname","destPath":"/tmp/x"})",
       R"("Failed to save audio: the file is not a speech output of Kivo")", false},
      {"tts_add_to_soundboard", R"({"request":{"outputPath":"/no/such.wav"}})",
       R"("invalid args `request` for command `tts_add_to_soundboard`: missing field `name`")", false},
      {"tts_add_to_soundboard", R"({"request":{"outputPath":"/no/such.wav","name":"x"}})",
       R"("That recording is no longer on disk.")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.payload));
    const auto answer = call(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.want);
  }
}

TEST_F(TtsCommandsTest, ListingThenAGenerationWithItsProgressAndHistory) {
  const auto before = call("tts_list_models");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->ok);
  EXPECT_THAT(before->json, StartsWith(R"({"models":[{"id":"supertonic-test",)"));
  EXPECT_THAT(before->json, HasSubstr(R"("installed":false,"installedBytes":0,"modelDir":)"));

  // Installed only after the first listing, so the same services have to notice files that appear
  // on disk while they are in use.
  tts_testing::install(tts() / "models" / "supertonic-test");
  // The request asks for "auto", and the reply has to name the language that was chosen, here
  // "en".
  const auto spoken = call("tts_synthesize",
                           R"({"request":{"text":"Hello world.","modelId":"supertonic-test","voiceId":"M5","language":"auto"}})");
  ASSERT_TRUE(spoken.has_value());
  ASSERT_TRUE(spoken->ok) << spoken->json;
  const auto reply = base::json::parse(spoken->json);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["language"], "en");
  EXPECT_EQ((*reply)["sampleRate"], 44100);
  EXPECT_TRUE(fs::exists((*reply)["outputPath"].get<std::string>()));
  std::vector<int> stages;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [event, payload] : events_) {
      EXPECT_EQ(event, "tts-progress");
      stages.push_back(payload["percent"].get<int>());
    }
  }
  // Compares the whole sequence, so a missing, repeated or reordered progress step fails as well
  // as a wrong percentage.
  EXPECT_EQ(stages, (std::vector<int>{5, 15, 35, 90, 100}));

  const auto after = call("tts_list_models");
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(after->json, HasSubstr(R"("installed":true,)"));
  // The generation also stores its model and voice as the last used ones, which the next listing
  // returns.
  EXPECT_THAT(after->json, HasSubstr(R"("lastModelId":"supertonic-test","lastVoiceId":"M5")"));

  const auto listed = call("tts_list_history");
  ASSERT_TRUE(listed.has_value());
  // Taking the id from the reply ties the stored history entry to this very generation.
  const std::string item_id = (*reply)["historyItem"]["id"].get<std::string>();
  EXPECT_THAT(listed->json, HasSubstr(item_id));
  // The doubled braces are fmt's escape for literal ones. The command answers with the remaining
  // list, empty here, and the audio file goes together with its entry.
  const auto deleted = call("tts_delete_history", fmt::format(R"({{"id":"{}"}})", item_id));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->json, "[]");
  EXPECT_FALSE(fs::exists((*reply)["outputPath"].get<std::string>()));
}

}  // namespace kivo::app::tts_commands_test
