// The live settings commands and the settings file commands, through their bindings.
#include "app/voice_setup/app_state/settings_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::settings_commands_test {

using testing::json;

// The sixteen required keys of the settings object.
constexpr std::string_view kRequired =
    R"("pitchType":"crepe","rvcVersion":"v1","pitchShift":3,"blockSizeMs":8192,"extraSamples":2048,)"
    R"("crossfadeSize":1024,"speakerId":7,"rvcEnabled":false,"dspEnabled":true,"neuralDenoiseEnabled":false,)"
    R"("noiseSuppressionBackend":"webrtc","silenceThreshold":0.5,"highpassEnabled":true,)"
    R"("echoCancellationEnabled":true,"rvcTailCleanupMode":"fade_reset","indexRate":0.25)";

// The extra text lands right behind the last required member, so it must bring its own leading
// comma. Doubled braces in the format are literal ones: the result ends in two closing braces, and
// the tests below rely on that when they insert at size() - 2.
std::string settings_payload(std::string_view extra = {}) {
  return fmt::format(R"({{"settings":{{{}{}}}}})", kRequired, extra);
}

constexpr std::string_view kRangeMessage =
    "RVC block, extra-context, and crossfade values must be positive supported sample counts";

class SettingsCommandsTest : public testing::CommandTest {
 protected:
  // Writes a whole config with defaults for everything but the range. The assertion only leaves
  // this helper when saving fails; the calling test records the failure and carries on.
  void save_pitch_range(std::uint32_t range) {
    AppConfig config;
    config.voice.pitch_range_max = range;
    ASSERT_TRUE(config.save_to(config_file()).has_value());
  }
  // Folds the flag and the JSON into one string, so a single comparison checks both: an accepted
  // call without a result reads "ok null", a refusal reads "refused " followed by a quoted
  // message. A call that yields no answer at all is recorded as a failure and reads "none", which
  // matches no expected text.
  std::string answer_of(std::string name, std::string_view payload) {
    const auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "ok " : "refused ") + answer->json : "none";
  }
  SampleCounts counts_of(std::uint32_t block, std::uint32_t extra, std::uint32_t crossfade) {
    return {block, extra, crossfade};
  }
};

TEST_F(SettingsCommandsTest, GetSettingsGivesBackTheUpdateInOrderWithDefaultsAndNulls) {
  ASSERT_EQ(answer_of("update_settings", settings_payload()), "ok null");
  // The whole text is compared, so the order of the keys counts too. Keys that the payload left
  // out come back as null, except the silence gate mode and the processing profile, which come
  // back as preprocessor_vad and volume_aware.
  EXPECT_EQ(answer_of("get_settings", "{}"),
            "ok "
            R"({"pitchModelPath":null,"pitchType":"crepe","embedderModelPath":null,"rvcModelPath":null,)"
            R"("rvcVersion":"v1","pitchShift":3,"blockSizeMs":8192,"extraSamples":2048,"crossfadeSize":1024,)"
            R"("speakerId":7,"inputDevice":null,"outputDevice":null,"virtualCableProvider":null,)"
            R"("virtualCableOutputId":null,"virtualCableInputId":null,"rvcEnabled":false,"dspEnabled":true,)"
            R"("neuralDenoiseEnabled":false,"noiseSuppressionBackend":"webrtc","silenceThreshold":0.5,)"
            R"("highpassEnabled":true,"echoCancellationEnabled":true,"rvcTailCleanupMode":"fade_reset",)"
            R"("rvcSilenceGateMode":"preprocessor_vad","rvcProcessingProfile":"volume_aware","indexRate":0.25,)"
            R"("modelSampleRate":null,"modelIsHalf":null})");
  // The 8192 sent as blockSizeMs arrives unchanged as a sample count; no conversion from
  // milliseconds takes place.
  EXPECT_EQ(sample_counts(live_->state().live_parameters->current()), counts_of(8192, 2048, 1024));
  // The live parameters hold the words as numbers: fade_reset is 2, and the defaults for gate and
  // profile are 0 and 1.
  EXPECT_EQ(live_->state().live_parameters->current().tail_cleanup_mode, 2u);
  EXPECT_EQ(live_->state().live_parameters->current().silence_gate_mode, 0u);
  EXPECT_EQ(live_->state().live_parameters->current().volume_aware, 1u);
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "update_settings writes no file";
}

// An unknown word does not refuse the update; it falls back to a number. Soft_Fade in capitals
// gives tail 0 where soft_fade gives 1, and "energy " with a trailing blank gives gate 0 where
// energy gives 1.
TEST_F(SettingsCommandsTest, ProcessingChoicesAreComparedExactly) {
  struct Case {
    const char* name;
    std::string extra;
    std::uint32_t tail, gate, alternate;
  };
  const Case cases[] = {
      {"soft fade", R"(,"rvcTailCleanupMode":"soft_fade")", 1, 0, 1},
      {"soft fade in capitals", R"(,"rvcTailCleanupMode":"Soft_Fade")", 0, 0, 1},
      {"aggressive, okada energy, current", R"(,"rvcTailCleanupMode":"aggressive","rvcSilenceGateMode":"okada_energy","rvcProcessingProfile":"current")", 3, 1, 0},
      {"energy, gate based", R"(,"rvcSilenceGateMode":"energy","rvcProcessingProfile":"gate_based")", 2, 1, 0},
      {"energy with a blank", R"(,"rvcSilenceGateMode":"energy ","rvcProcessingProfile":"okada")", 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A later key wins inside the object, so each case's choices replace the required ones.
    std::string payload = settings_payload();
    payload.insert(payload.size() - 2, c.extra);
    const auto value = base::json::parse(payload);
    ASSERT_TRUE(value.has_value()) << payload;
    ASSERT_EQ(answer_of("update_settings", payload), "ok null");
    EXPECT_EQ(live_->state().live_parameters->current().tail_cleanup_mode, c.tail);
    EXPECT_EQ(live_->state().live_parameters->current().silence_gate_mode, c.gate);
    EXPECT_EQ(live_->state().live_parameters->current().volume_aware, c.alternate);
  }
}

// Accepted counts run up to 2^21 - 1 = 2097151, and 2^21 = 2097152 is already refused. Each of the
// three is pushed over the limit alone, so a check that skips one of them shows up.
TEST_F(SettingsCommandsTest, SampleCountsMustFitTwentyOneBits) {
  struct Case {
    const char* name;
    std::uint64_t block, extra, crossfade;
    bool accepted;
  };
  const Case cases[] = {
      {"zero block", 0, 2048, 1024, false},
      {"block at 2^21", 2'097'152, 2048, 1024, false},
      {"extra at 2^21", 8192, 2'097'152, 1024, false},
      {"crossfade at 2^21", 8192, 2048, 2'097'152, false},
      {"largest", 2'097'151, 2'097'151, 2'097'151, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string counts =
        fmt::format(R"("blockSizeMs":{},"extraSamples":{},"crossfadeSize":{})", c.block, c.extra, c.crossfade);
    std::string update = settings_payload();
    // These keys repeat ones already in the object and win as the later ones. The other command
    // takes the same numbers unwrapped and calls the first one blockSize instead of blockSizeMs.
    update.insert(update.size() - 2, "," + counts);
    const std::string response =
        fmt::format(R"({{"blockSize":{},"extraSamples":{},"crossfadeSize":{}}})", c.block, c.extra, c.crossfade);
    const SampleCounts before = sample_counts(live_->state().live_parameters->current());
    for (const auto& [name, payload] : {std::pair{"update_settings", update}, std::pair{"set_rvc_response_config", response}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(answer_of(name, payload), c.accepted ? "ok null" : "refused " + base::json::quote(kRangeMessage));
      EXPECT_EQ(sample_counts(live_->state().live_parameters->current()),
                c.accepted ? counts_of(c.block, c.extra, c.crossfade) : before);
    }
  }
}

TEST_F(SettingsCommandsTest, PitchShiftStaysWithinTheSavedRange) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> saved_range;
    int pitch;
    std::string want;
  };
  const std::string twelve = "refused " + base::json::quote("Pitch shift must be between -12 and +12 semitones");
  // Both limits are inclusive: with 25 saved, 25 and -25 pass and 26 is refused. A saved 24 does
  // not widen the range to 24; it counts as 12, so 13 is refused with the message for 12.
  const Case cases[] = {
      {"no file, 12", std::nullopt, 12, "ok null"},
      {"no file, 13", std::nullopt, 13, twelve},
      {"no file, -13", std::nullopt, -13, twelve},
      {"24 reads as 12", 24, 13, twelve},
      {"25 saved, 25", 25, 25, "ok null"},
      {"25 saved, -25", 25, -25, "ok null"},
      {"25 saved, 26", 25, 26, "refused " + base::json::quote("Pitch shift must be between -25 and +25 semitones")},
      {"50 saved, -50", 50, -50, "ok null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A range saved by the case before would otherwise still apply to the cases that want no file.
    std::filesystem::remove(config_file());
    if (c.saved_range) save_pitch_range(*c.saved_range);
    *hold(pipeline_->voice_pipeline_settings) = default_voice_pipeline_config();
    std::string payload = settings_payload();
    payload.insert(payload.size() - 2, fmt::format(R"(,"pitchShift":{})", c.pitch));
    EXPECT_EQ(answer_of("update_settings", payload), c.want);
    // The settings were reset to their defaults above, so a refused update must read 0 here,
    // neither the refused pitch nor the 3 among the required keys.
    EXPECT_EQ(hold(pipeline_->voice_pipeline_settings)->pitch_shift, c.want == "ok null" ? c.pitch : 0);
  }
}

// The three counts must agree in three places: the file, the pipeline settings and the live
// parameters. The payload names no source, which counts as a manual choice and leaves the
// automatic flag off.
TEST_F(SettingsCommandsTest, ResponseConfigIsSavedThenApplied) {
  ASSERT_EQ(answer_of("set_rvc_response_config", R"({"blockSize":9600,"extraSamples":3200,"crossfadeSize":800})"),
            "ok null");
  const AppConfig saved = AppConfig::load_from(config_file());
  EXPECT_EQ(saved.audio.block_size, 9600u);
  EXPECT_EQ(saved.audio.extra_samples, 3200u);
  EXPECT_EQ(saved.audio.crossfade_size, 800u);
  const auto live = *hold(pipeline_->voice_pipeline_settings);
  EXPECT_EQ(live.block_size_ms, 9600u);
  EXPECT_EQ(live.extra_samples, 3200u);
  EXPECT_EQ(live.crossfade_size, 800u);
  EXPECT_EQ(sample_counts(live_->state().live_parameters->current()), counts_of(9600, 3200, 800));
  EXPECT_FALSE(live_->state().live_parameters->current().sample_counts_automatic);
}

TEST_F(SettingsCommandsTest, AutomaticChangesNeedTheStepUp) {
  struct Case {
    const char* name;
    const char* source;
    std::uint8_t step_up;
    bool accepted;
    bool automatic;
  };
  // The exact word auto asks for an automatic change and depends on the step-up switch. Other
  // words, AUTO in capitals included, make it a manual change, which passes with the switch off.
  const Case cases[] = {
      {"auto while off", "\"auto\"", 0, false, false},
      {"auto while on", "\"auto\"", 1, true, true},
      {"AUTO is manual", "\"AUTO\"", 0, true, false},
      {"other word is manual", "\"user\"", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_file());
    live_->state().auto_block_step_up.store(c.step_up);
    // Starting from true makes each outcome visible: a refusal must leave the flag set, a manual
    // change must clear it.
    live_->state().live_parameters->set(&LiveParameters::sample_counts_automatic, true);
    const auto answer = answer_of(
        "set_rvc_response_config",
        fmt::format(R"({{"blockSize":8192,"extraSamples":2048,"crossfadeSize":1024,"source":{}}})", c.source));
    if (!c.accepted) {
      EXPECT_EQ(answer, "refused " + base::json::quote("[AUTO_BLOCK_STEP_UP_DISABLED] Automatic adjustment is turned off"));
      EXPECT_FALSE(std::filesystem::exists(config_file()));
      EXPECT_TRUE(live_->state().live_parameters->current().sample_counts_automatic);
      continue;
    }
    EXPECT_EQ(answer, "ok null");
    EXPECT_EQ(sample_counts(live_->state().live_parameters->current()), counts_of(8192, 2048, 1024));
    EXPECT_EQ(live_->state().live_parameters->current().sample_counts_automatic, c.automatic);
  }
}

// Saving has to come before applying: once the file cannot be written, neither the pipeline
// settings nor the live parameters may have moved.
TEST_F(SettingsCommandsTest, AFailedSaveChangesNoLiveValue) {
  std::filesystem::create_directories(config_file());  // a folder where config.json should be
  const SampleCounts before = sample_counts(live_->state().live_parameters->current());
  const auto answer = call("set_rvc_response_config", R"({"blockSize":8192,"extraSamples":2048,"crossfadeSize":1024})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // Calling rfind with position 0 is a prefix test; the leading quote is there because the message
  // is a JSON string.
  EXPECT_EQ(answer->json.rfind("\"Failed to ", 0), 0u) << answer->json;
  EXPECT_EQ(*hold(pipeline_->voice_pipeline_settings), default_voice_pipeline_config());
  EXPECT_EQ(sample_counts(live_->state().live_parameters->current()), before);
  EXPECT_FALSE(live_->state().live_parameters->current().sample_counts_automatic);
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
}

TEST_F(SettingsCommandsTest, SettingsFileCommandsChangeAndReadTheFile) {
  ASSERT_EQ(answer_of("persist_setting", R"({"key":"audio.block_size","value":8192})"), "ok null");
  EXPECT_EQ(AppConfig::load_from(config_file()).audio.block_size, 8192u);
  // One batch may mix both forms of an update: an object with key and value, and a two-element
  // array of the same.
  ASSERT_EQ(answer_of("persist_settings",
                      R"({"updates":[{"key":"audio.extra_samples","value":1024},["audio.crossfade_size",512]]})"),
            "ok null");
  const AppConfig saved = AppConfig::load_from(config_file());
  EXPECT_EQ(saved.audio.extra_samples, 1024u);
  EXPECT_EQ(saved.audio.crossfade_size, 512u);
  EXPECT_EQ(answer_of("persist_settings", R"({"updates":[]})"),
            "refused " + base::json::quote("Config update batch must contain 1-16 fields"));
  const auto loaded = call("load_app_config");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->ok);
  const auto document = json(loaded->json);
  EXPECT_EQ(document["audio"]["block_size"], 8192);
  EXPECT_EQ(loaded->json.rfind(R"({"version":)", 0), 0u) << "written in the file's key order";
}

}  // namespace kivo::app::settings_commands_test
