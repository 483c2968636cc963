// set_remote_audio_flags and set_rvc_response_config as the bridge calls them: the stored remote
// flags, the settings file and the resolved switches of the reply.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/remote_audio_request.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::remote_audio_flags_test {

namespace fs = std::filesystem;

// Clears the stored remote flags before and after each case, so what one case sends can't shape
// the switches another one reads.
class RemoteAudioFlagsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    *hold(live_->state().remote_audio_flags) = {};
  }
  // Clears the flags first, while the live state is still there, and then lets the base class tear
  // down.
  void TearDown() override {
    *hold(live_->state().remote_audio_flags) = {};
    CommandTest::TearDown();
  }
  // Sends the flags and returns the parsed reply. A call without an answer is recorded as a
  // failure and parsed as JSON null, so the case goes on to its own checks.
  base::json::Value reply_of(std::string_view payload) {
    auto answer = call("set_remote_audio_flags", payload);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
    return base::json::parse(answer ? answer->json : "null").value();
  }
  // Reads the file again on each call, so the checks see what was written to disk and not a copy
  // in memory.
  AppConfig saved() { return AppConfig::load_from(config_path(*paths_)); }
  void save(const AppConfig& config) { ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value()); }
};

TEST_F(RemoteAudioFlagsTest, BufferDefaultWords) {
  struct Case {
    const char* word;
    const char* stored;
  };
  // Case and outer spaces don't count, so " ClAsSiC " is stored as "off". Other words, the empty
  // one included, are stored as "conservative".
  const Case cases[] = {{" ClAsSiC ", "off"}, {"classic", "off"}, {"fast", "conservative"}, {"", "conservative"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    base::json::Value payload = base::json::Value::object();
    payload["bufferDefault"] = c.word;
    ASSERT_TRUE(call_with("set_remote_audio_flags", payload)->ok);
    EXPECT_EQ(saved().audio.remote_buffer_default, std::optional<std::string>(c.stored));
  }
  // The same word again leaves the file alone.
  const auto before = fs::last_write_time(config_path(*paths_));
  // Moves the file time back an hour, so a rewrite would show even on a file system with coarse
  // timestamps. "again" maps to "conservative", which the last row already stored, so there is
  // nothing to write.
  fs::last_write_time(config_path(*paths_), before - std::chrono::hours(1));
  reply_of(R"({"bufferDefault":"again"})");
  EXPECT_EQ(fs::last_write_time(config_path(*paths_)), before - std::chrono::hours(1));
}

TEST_F(RemoteAudioFlagsTest, JitterWordsAndLeftOutSwitches) {
  reply_of(R"({"autoBlockStepUp":false,"dspStereo":true,"voiceUpdates":true})");
  // autoBlockStepUp is the one switch sent as false, which ties it to index 0.
  EXPECT_EQ(hold(live_->state().remote_audio_flags)->switches[0], std::optional<bool>(false));
  // A call replaces the whole set: leaving out the three switches empties them instead of keeping
  // their earlier values.
  reply_of(R"({"jitterMode":"AGGRESSIVE"})");
  {
    // Copies the flags within one statement, so the hold ends there and the checks below work on a
    // snapshot.
    const RemoteAudioFlags flags = *hold(live_->state().remote_audio_flags);
    EXPECT_EQ(flags.value, std::optional<std::uint8_t>(2));
    for (const auto& value : flags.switches) EXPECT_FALSE(value.has_value());
  }
  // An unknown word clears the 2 stored by the call before it; it neither keeps the old mode nor
  // fails the call.
  reply_of(R"({"jitterMode":"sometimes"})");
  EXPECT_FALSE(hold(live_->state().remote_audio_flags)->value.has_value());
}

TEST_F(RemoteAudioFlagsTest, OnlyDspStereoOffPausesStereoAndScenes) {
  AppConfig config;
  // Stereo is the saved choice, so "mono" in the reply can only come from the remote switch.
  config.audio.output_channels = "stereo";
  save(config);
  // Turns voiceUpdates on remotely first. The next call leaves it out, so its source must no
  // longer be "remote".
  reply_of(R"({"jitterMode":"off","voiceUpdates":true})");
  const base::json::Value reply = reply_of(R"({"dspStereo":false})");
  EXPECT_EQ(reply["outputChannels"], "mono");
  // The source tells the user interface why the saved stereo choice is not in effect.
  EXPECT_EQ(reply["outputChannelsSource"], "kill_switch");
  EXPECT_EQ(reply["scenesPaused"], true);
  EXPECT_EQ(reply["stereoPaused"], true);
  EXPECT_TRUE(reply["remoteDefault"].is_null());
  EXPECT_NE(reply["voiceUpdatesSource"], "remote");
}

TEST_F(RemoteAudioFlagsTest, AggressiveRemoteJitterIsNotTaken) {
  // The flags accept this word and store it as 2, as the jitter case shows, but the resolved mode
  // in the reply stays at "conservative".
  const base::json::Value reply = reply_of(R"({"jitterMode":"aggressive"})");
  EXPECT_EQ(reply["jitterMode"], "conservative");
}

TEST_F(RemoteAudioFlagsTest, ResponseConfigCases) {
  // `error` is the whole JSON answer, which is why the messages carry their own quotes and a
  // successful call is the bare word null.
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"ZeroBlock", R"({"blockSize":0,"extraSamples":4096,"crossfadeSize":4096})", false,
       R"("RVC block, extra-context, and crossfade values must be positive supported sample counts")"},
      {"CrossfadeTooLong", R"({"blockSize":8192,"extraSamples":4096,"crossfadeSize":2097152})", false,
       R"("RVC block, extra-context, and crossfade values must be positive supported sample counts")"},
      {"AutoWhileOff", R"({"blockSize":8192,"extraSamples":4096,"crossfadeSize":4096,"source":"auto"})", false,
       R"("[AUTO_BLOCK_STEP_UP_DISABLED] Automatic adjustment is turned off")"},
      {"CapitalAutoIsManual", R"({"blockSize":8192,"extraSamples":4096,"crossfadeSize":4096,"source":"Auto"})", true, "null"},
  };
  // Automatic adjustment is off for the whole table, so "auto" is refused. The source is matched
  // by exact case: "Auto" counts as a manual change and goes through.
  live_->state().auto_block_step_up.store(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("set_rvc_response_config", c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.error);
  }
  // The last accepted row was the manual one, so the live parameters must not be marked automatic.
  EXPECT_FALSE(live_->state().live_parameters->current().sample_counts_automatic);
  live_->state().auto_block_step_up.store(1);
  // With the switch on, the same source is accepted, marks the sample counts as automatic and also
  // writes the block size of 9600 to the settings file.
  ASSERT_TRUE(call("set_rvc_response_config", R"({"blockSize":9600,"extraSamples":4096,"crossfadeSize":2048,"source":"auto"})")->ok);
  EXPECT_TRUE(live_->state().live_parameters->current().sample_counts_automatic);
  EXPECT_EQ(saved().audio.block_size, 9600u);
}

}  // namespace kivo::app::remote_audio_flags_test
