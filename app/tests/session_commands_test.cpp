// The live voice's setting commands as the page calls them: the audio runtime switch family, the
// preprocessing setters and getters, the noise-suppression status and the session metrics, checked
// against their replies, the live cells and config.json.

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/preprocessing_commands.h"
#include "app/live/voice_session/runtime_switch_commands.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/session_metrics.h"
#include "app/live/voice_session/status_values.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::app::session_commands_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The fixture adds an in-memory log at debug level and a default remote flag record to the command
// fixture. Both are shared with the code under test, so TearDown puts them back, or one test's
// flags and log filter would reach the next.
class SessionCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The sink keeps a reference to log_, not a copy, so it must be gone before the fixture and
    // its stream are destroyed.
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
    base::set_log_filter(*base::LogFilter::parse("debug"));
    *hold(live_->state().remote_audio_flags) = RemoteAudioFlags{};
  }
  void TearDown() override {
    *hold(live_->state().remote_audio_flags) = RemoteAudioFlags{};
    base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter));
    // Drops the sink that writes into log_ while that stream still exists. The base fixture is
    // taken down last, after the flags and the log have been put back.
    base::set_log_sinks({});
    CommandTest::TearDown();
  }

  // The reply of a resolved call as JSON; a failure when it was rejected.
  Value ok(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. A rejected call is therefore recorded as a failure and the test runs on.
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
    return testing::json(answer ? answer->json : "null");
  }
  // The mirror of ok(): the call must be rejected, and the text inside its JSON string is
  // returned. A rejection that isn't a JSON string gives an empty text, which is why some tests
  // only check that the result isn't empty.
  std::string failure(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer && !answer->ok) << (answer ? answer->json : "no answer");
    auto value = base::json::parse(answer ? answer->json : "null");
    return value && value->is_string() ? value->get<std::string>() : std::string();
  }
  // Reads the audio section through the config reader on every call, so a test sees what was saved
  // and not what the live state holds.
  AudioConfig saved_audio() { return read_app_config_locked(*paths_).audio; }
  // Reads at most 1 MiB. A file that can't be read gives "<missing>", so comparing two texts also
  // notices a file that appears or vanishes.
  std::string config_text() { return base::read_file_capped(config_file(), 1 << 20).value_or("<missing>"); }
  std::string log_text() const { return log_.str(); }

  std::ostringstream log_;
};

// ---- audio runtime switches

TEST_F(SessionCommands, ModeWordsAreReadLooselyAndSavedCanonically) {
  struct Case {
    const char* command;
    const char* mode;
    // A pointer to the member, so that one loop can compare a different saved key for each row.
    std::optional<std::string> AudioConfig::*key;
    const char* saved;
  };
  // The first row has a leading blank, a capital and a trailing no-break space, and still saves
  // "improved". "ON" and "legacy" are other words for modes saved as "conservative" and "off".
  const std::vector<Case> cases{
      {"set_dsp_mixed_path", " Improved\u00a0", &AudioConfig::dsp_mixed_path, "improved"},
      {"set_rvc_output_jitter_mode", "ON", &AudioConfig::rvc_output_jitter_mode, "conservative"},
      {"set_rvc_output_jitter_mode", "legacy", &AudioConfig::rvc_output_jitter_mode, "off"},
      {"set_output_volume_mode", "LIMITED", &AudioConfig::output_volume_mode, "limited"},
      {"set_voice_updates", "latest", &AudioConfig::voice_updates, "latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.mode));
    const Value reply = ok(c.command, Value{{"mode", c.mode}}.dump());
    // The setters answer with the whole switch object and not just the changed mode. A member
    // added to or removed from that reply must change this count too.
    EXPECT_EQ(reply.size(), 39u);
    EXPECT_EQ(saved_audio().*c.key, c.saved);
  }
  EXPECT_EQ(ok("get_audio_runtime_switches").at("dspMixedPath"), "improved");
  ok("reset_voice_updates");
  ok("reset_dsp_mixed_path");
}

TEST_F(SessionCommands, AnInvalidModeRepliesItsBareCodeAndLeavesTheFile) {
  struct Case {
    const char* command;
    const char* mode;
    const char* code;
  };
  // A valid mode first, so that config.json exists and the comparison at the end is made against
  // real content.
  ok("set_dsp_mixed_path", R"({"mode":"previous"})");
  const std::string before = config_text();
  // An empty mode is refused like an unknown word; it is not taken as a request to reset.
  for (const Case c : {Case{"set_dsp_mixed_path", "", "[DSP_MIXED_PATH_INVALID]"},
                       Case{"set_rvc_output_jitter_mode", "fast", "[AUDIO_BUFFER_MODE_INVALID]"},
                       Case{"set_output_channels", "surround", "[OUTPUT_CHANNELS_INVALID]"},
                       Case{"set_voice_updates", "newest", "[VOICE_UPDATES_INVALID]"},
                       Case{"set_output_volume_mode", "loud", "[OUTPUT_VOLUME_MODE_INVALID]"},
                       Case{"set_auto_block_mode", "sometimes", "[AUTO_BLOCK_MODE_INVALID]"}}) {
    SCOPED_TRACE(c.command);
    // The whole text must equal the code, so a prefix or an explanation added to the reply would
    // fail here.
    EXPECT_EQ(failure(c.command, Value{{"mode", c.mode}}.dump()), c.code);
  }
  // Compares the full text after all the refusals, so even a rewrite that only changed the layout
  // would be noticed.
  EXPECT_EQ(config_text(), before);
}

TEST_F(SessionCommands, AutomaticBlockModeAndStepUpSuggestionsSaveBothKeys) {
  // The mode carries the step-up flag with it: "off" saves false and "ask" saves true.
  ok("set_auto_block_mode", R"({"mode":"off"})");
  EXPECT_EQ(saved_audio().auto_block_step_up, false);
  ok("set_auto_block_mode", R"({"mode":"ask"})");
  EXPECT_EQ(saved_audio().auto_block_step_up, true);

  // The same link from the other side: switching the suggestions off also turns the mode, last
  // saved as "ask", to "off", with the config named as its source.
  const Value reply = ok("set_auto_block_step_up_suggestions", R"({"enabled":false})");
  EXPECT_EQ(reply.at("autoBlockMode"), "off");
  EXPECT_EQ(reply.at("autoBlockModeSource"), "config");
  EXPECT_EQ(reply.at("autoBlockStepUp"), false);
  EXPECT_EQ(saved_audio().auto_block_mode, "off");
}

TEST_F(SessionCommands, AnEnvironmentSwitchOutranksTheSavedChannels) {
  // A stand-alone reader that answers for one name only, so the test neither changes nor depends
  // on the real process environment.
  const EnvReader stereo = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KIVO_OUTPUT_CHANNELS") return std::string("stereo");
    return std::nullopt;
  };
  // Calls the function behind the mode setters directly, since this is where an environment reader
  // can be passed in.
  auto reply = set_audio_switch_mode(*live_, *paths_, {}, AudioSwitchSetting::output_channels, "mono", stereo);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The save goes ahead although the environment wins. The reply keeps the two apart: stereo from
  // env is in effect, while the setting field still shows the saved mono.
  EXPECT_EQ(saved_audio().output_channels, "mono");
  EXPECT_EQ(reply->outputChannels, OutputChannels::Stereo);
  EXPECT_EQ(reply->outputChannelsSource, SettingSource::env);
  EXPECT_EQ(reply->outputChannelsSetting, OutputChannels::Mono);
  ok("reset_output_channels");
}

TEST_F(SessionCommands, RemoteFlagsAsTheRecordHoldsThem) {
  ok("set_output_channels", R"({"mode":"stereo"})");
  {
    // The inner block ends the hold on the flags before the next command, which reads the same
    // record.
    auto flags = hold(live_->state().remote_audio_flags);
    // An explicit false is not the same as a switch left unset: it acts as a kill switch, whereas
    // the default record leaves the local choice alone.
    flags->switches[static_cast<std::size_t>(RemoteSwitch::dsp_stereo)] = false;
  }
  Value reply = ok("get_audio_runtime_switches");
  // Stereo was saved above, yet mono is in effect and the source says why. Scenes are reported as
  // paused along with stereo.
  EXPECT_EQ(reply.at("outputChannels"), "mono");
  EXPECT_EQ(reply.at("outputChannelsSource"), "kill_switch");
  EXPECT_EQ(reply.at("scenesPaused"), true);
  EXPECT_EQ(reply.at("stereoPaused"), true);
  // This switch lives outside the reply. It is false once the call has been answered with stereo
  // paused, and true again after the flags are replaced and the switches are asked for anew.
  EXPECT_FALSE(scenes_enabled_switch().load());

  *hold(live_->state().remote_audio_flags) = RemoteAudioFlags{.switches = {}, .value = static_cast<std::uint8_t>(JitterMode::kAggressive)};
  reply = ok("get_audio_runtime_switches");
  // The aggressive mode sent as the remote value is not taken up: the reply stays at
  // "conservative" and names the built-in default as its source.
  EXPECT_EQ(reply.at("jitterMode"), "conservative");
  EXPECT_EQ(reply.at("jitterModeSource"), "builtin_default");
  EXPECT_TRUE(scenes_enabled_switch().load());

  RemoteAudioFlags updates;
  updates.switches[static_cast<std::size_t>(RemoteSwitch::voice_updates)] = true;
  *hold(live_->state().remote_audio_flags) = updates;
  // Saves a choice opposed to the remote one and then resets it. With the saved choice gone the
  // remote switch decides, so the reply says "latest" from "remote".
  ok("set_voice_updates", R"({"mode":"previous"})");
  reply = ok("reset_voice_updates");
  EXPECT_EQ(reply.at("voiceUpdates"), "latest");
  EXPECT_EQ(reply.at("voiceUpdatesSource"), "remote");
  ok("reset_output_channels");
}

TEST_F(SessionCommands, ClearingRemoteDefaultsWritesTheFileOnlyWhenABufferDefaultIsSaved) {
  {
    auto flags = hold(live_->state().remote_audio_flags);
    flags->switches[static_cast<std::size_t>(RemoteSwitch::rvc_bridge)] = false;
  }
  // Without this check, the later one that no file was written could not tell a new file from one
  // that was already there.
  ASSERT_FALSE(fs::exists(config_file()));
  Value reply = ok("clear_remote_audio_defaults");
  // The false set above is gone, so the bridge is on again. With no buffer default saved there is
  // nothing to remove from disk, and no file is created.
  EXPECT_EQ(reply.at("rvcBridge"), true);
  EXPECT_FALSE(fs::exists(config_file()));

  AppConfig config;
  // Written straight to the file to set up the other case: now the clearing has to save, and both
  // the file and the reply lose the value.
  config.audio.remote_buffer_default = "off";
  ASSERT_TRUE(config.save_to(config_file()).has_value());
  reply = ok("clear_remote_audio_defaults");
  EXPECT_EQ(saved_audio().remote_buffer_default, std::nullopt);
  EXPECT_EQ(reply.at("remoteDefault"), nullptr);
}

// ---- preprocessing

TEST_F(SessionCommands, IndexRateIsClampedAndLoggedAsReceived) {
  // Values outside 0 to 1 are moved to the nearer end: 1.7 is read back as 1.0 and -0.2 as 0.0,
  // while 0.25 stays as it is.
  for (const auto& [given, want] : std::vector<std::pair<double, double>>{{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(ok("set_index_rate", Value{{"rate", given}}.dump()), nullptr);
    EXPECT_FLOAT_EQ(ok("get_index_rate").get<float>(), static_cast<float>(want));
  }
  // The log shows the rate before clamping, so a caller that sends odd values can be recognised
  // from it.
  EXPECT_NE(log_text().find("Index rate set to 1.7"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("Index rate set to -0.2"), std::string::npos);
  // The index rate is live only: three accepted changes have not created config.json.
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SessionCommands, SettersNormaliseWriteTheCellAndSave) {
  struct Case {
    const char* command;
    Value argument;
    const char* field;
    Value want_field;
    // A function and not a value, because the cell has to be read after the row's command has run.
    std::function<std::uint32_t()> cell;
    std::uint32_t want_cell;
  };
  LiveParameterSlot& s = *live_->state().live_parameters;
  // The threshold cell counts ten-thousandths: 2.0 is clamped to 1.0 and gives 10000, while
  // 0.00005 is half a unit and gives 0 although the setting keeps it. Names must match exactly, so
  // "WebRTC" ends as "rnnoise" and "Energy" as "preprocessor_vad", whereas "nvidia" and "okada"
  // are accepted as other names.
  const std::vector<Case> cases{
      {"set_silence_threshold", Value{{"threshold", 0.00005}}, "silenceThreshold", 0.00005, [&] { return s.current().silence_threshold_e4; }, 0},
      {"set_silence_threshold", Value{{"threshold", 2.0}}, "silenceThreshold", 1.0, [&] { return s.current().silence_threshold_e4; }, 10000},
      {"set_noise_suppression_backend", Value{{"backend", "none"}}, "noiseSuppressionBackend", "off", [&] { return s.current().noise_suppression_backend; }, 4},
      {"set_noise_suppression_backend", Value{{"backend", "nvidia"}}, "noiseSuppressionBackend", "nvidia_maxine", [&] { return s.current().noise_suppression_backend; }, 1},
      {"set_noise_suppression_backend", Value{{"backend", "WebRTC"}}, "noiseSuppressionBackend", "rnnoise", [&] { return s.current().noise_suppression_backend; }, 3},
      {"set_noise_suppression_backend", Value{{"backend", "RNNoise"}}, "noiseSuppressionBackend", "rnnoise", [&] { return s.current().noise_suppression_backend; }, 3},
      {"set_rvc_silence_gate_mode", Value{{"mode", "okada_energy"}}, "rvcSilenceGateMode", "energy", [&] { return s.current().silence_gate_mode; }, 1},
      {"set_rvc_silence_gate_mode", Value{{"mode", "Energy"}}, "rvcSilenceGateMode", "preprocessor_vad", [&] { return s.current().silence_gate_mode; }, 0},
      {"set_rvc_tail_cleanup_mode", Value{{"mode", "fade_reset"}}, "rvcTailCleanupMode", "fade_reset", [&] { return s.current().tail_cleanup_mode; }, 2},
      {"set_rvc_tail_cleanup_mode", Value{{"mode", "Soft_fade"}}, "rvcTailCleanupMode", "legacy", [&] { return s.current().tail_cleanup_mode; }, 0},
      {"set_rvc_processing_profile", Value{{"profile", "current"}}, "rvcProcessingProfile", "gate_based", [&] { return s.current().volume_aware; }, 0},
      {"set_rvc_processing_profile", Value{{"profile", "okada"}}, "rvcProcessingProfile", "volume_aware", [&] { return s.current().volume_aware; }, 1},
      {"set_highpass_enabled", Value{{"enabled", true}}, "highpassEnabled", true, [&] { return std::uint32_t{s.current().high_pass}; }, 1},
      {"set_neural_denoise", Value{{"enabled", false}}, "neuralDenoiseEnabled", false, [&] { return std::uint32_t{s.current().noise_suppression}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.argument.dump()));
    EXPECT_EQ(ok(c.command, c.argument.dump()), nullptr);
    const Value settings = ok("get_preprocessing_settings");
    // Only the threshold rows hold a floating-point number. They are compared at float precision,
    // because a value such as 0.00005 has no exact binary form.
    if (c.want_field.is_number_float()) {
      EXPECT_FLOAT_EQ(settings.at(c.field).get<float>(), c.want_field.get<float>());
    } else {
      EXPECT_EQ(settings.at(c.field), c.want_field);
    }
    EXPECT_EQ(c.cell(), c.want_cell);
  }
  // The rows run in order on one config, so the file holds the last value of each setting. Moving
  // rows changes what is expected from here on.
  const AudioConfig saved = saved_audio();
  EXPECT_EQ(saved.noise_suppression_backend, "rnnoise");
  EXPECT_FLOAT_EQ(saved.silence_threshold, 1.0f);
  EXPECT_EQ(saved.rvc_silence_gate_mode, "preprocessor_vad");
  EXPECT_EQ(saved.rvc_processing_profile, "volume_aware");
  EXPECT_TRUE(saved.highpass_enabled);
  EXPECT_FALSE(saved.neural_denoise_enabled);
  // Uses call() and not ok() to check the reply's own text, including the order of its keys and
  // the form "1.0", which a comparison of parsed values would not pin down.
  auto raw = call("get_preprocessing_settings");
  ASSERT_TRUE(raw && raw->ok);
  EXPECT_EQ(raw->json,
            R"({"neuralDenoiseEnabled":false,"noiseSuppressionBackend":"rnnoise","silenceThreshold":1.0,)"
            R"("highpassEnabled":true,"echoCancellationEnabled":false,"rvcTailCleanupMode":"legacy",)"
            R"("rvcSilenceGateMode":"preprocessor_vad","rvcProcessingProfile":"volume_aware"})");
}

TEST_F(SessionCommands, AProfileChangeClearsTheStatisticsOnce) {
  // Starts from a known profile, so the next call is surely a repeat and not a change.
  ok("set_rvc_processing_profile", R"({"profile":"gate_based"})");
  // Records one sample in the first histogram only; it lands in the first bucket, the one that
  // recorded() reads.
  const auto fill = [&] { live_->state().voiced_load_histograms[0]->histograms[0].record(100); };
  const auto recorded = [&] { return live_->state().voiced_load_histograms[0]->histograms[0].snapshot().counts[0]; };
  fill();
  ok("set_rvc_processing_profile", R"({"profile":"current"})");  // the same profile
  EXPECT_EQ(recorded(), 1u);
  // A real change of profile empties the histogram. The count of 1 after "okada" below shows that
  // another name for the profile already in use does not.
  ok("set_rvc_processing_profile", R"({"profile":"volume_aware"})");
  EXPECT_EQ(recorded(), 0u);
  fill();
  ok("set_rvc_processing_profile", R"({"profile":"okada"})");
  EXPECT_EQ(recorded(), 1u);
}

TEST_F(SessionCommands, EchoCancellationStaysOff) {
  EXPECT_EQ(failure("set_echo_cancellation", R"({"enabled":true})"), kEchoCancellationUnavailableText);
  EXPECT_FALSE(ok("get_preprocessing_settings").at("echoCancellationEnabled").get<bool>());
  EXPECT_FALSE(saved_audio().echo_cancellation_enabled);
  // Looks at the raw text because a missing key could also be read back as false; here the key
  // itself must be in the file.
  EXPECT_NE(config_text().find("\"echo_cancellation_enabled\": false"), std::string::npos);
  EXPECT_NE(log_text().find("Blocked request to enable retired experimental echo cancellation"), std::string::npos);
  // Only switching it on is refused. Switching off is accepted, so a page that sends its whole
  // state gets no error for this setting.
  EXPECT_EQ(ok("set_echo_cancellation", R"({"enabled":false})"), nullptr);
}

TEST_F(SessionCommands, AFailedSaveKeepsTheLiveValue) {
  // A folder at that path makes the save fail without touching any permissions.
  fs::create_directories(config_file());  // a folder where config.json should be
  const std::string text = failure("set_silence_threshold", R"({"threshold":0.5})");
  EXPECT_FALSE(text.empty());
  // The live value is changed even though the command reports an error: 0.5 shows in the settings
  // and as 5000 in the cell. A caller must not read the error as "nothing happened".
  EXPECT_FLOAT_EQ(ok("get_preprocessing_settings").at("silenceThreshold").get<float>(), 0.5f);
  EXPECT_EQ(live_->state().live_parameters->current().silence_threshold_e4, 5000u);
  EXPECT_FALSE(failure("set_output_channels", R"({"mode":"stereo"})").empty());
  fs::remove_all(config_file());
}

// ---- noise-suppression status and session metrics

TEST(NoiseSuppressionStatus, ActiveBackendAndReason) {
  struct Case {
    bool enabled;
    // The number held in the live cell: 0 is auto, 1 Maxine, 2 WebRTC and 4 off. An unknown number
    // such as 9 is treated as auto.
    std::uint8_t requested;
    const char* preferred;
    const char* active;
    std::optional<std::string> reason;
  };
  // A disabled denoiser wins over the requested backend and is the reason given. Auto resolves to
  // rnnoise without a reason, because that is no fallback; Maxine resolves to it with one.
  for (const Case& c : {Case{false, 2, "webrtc", "off", "neural_denoise_disabled"},
                        Case{true, 0, "auto", "rnnoise", std::nullopt},
                        Case{true, 1, "nvidia_maxine", "rnnoise", "maxine_not_linked"},
                        Case{true, 2, "webrtc", "webrtc", std::nullopt},
                        Case{true, 4, "off", "off", std::nullopt},
                        Case{true, 9, "auto", "rnnoise", std::nullopt}}) {
    SCOPED_TRACE(c.preferred);
    const NoiseSuppressionStatus status = resolve_noise_suppression_status(c.enabled, c.requested);
    EXPECT_EQ(status.preferred_backend, c.preferred);
    EXPECT_EQ(status.active_backend, c.active);
    EXPECT_EQ(status.fallback_reason, c.reason);
  }
  EXPECT_EQ(noise_suppression_status_json(resolve_noise_suppression_status(true, 1)),
            R"({"neuralDenoiseEnabled":true,"preferredBackend":"nvidia_maxine","activeBackend":"rnnoise",)"
            R"("fallbackReason":"maxine_not_linked","maxineAvailable":false,"webrtcAvailable":true,"rnnoiseAvailable":true})");
}

TEST_F(SessionCommands, StatusCommandReadsTheLiveSettings) {
  // Denoising must be on first; otherwise the active backend would be "off" whatever backend is
  // chosen.
  ok("set_neural_denoise", R"({"enabled":true})");
  ok("set_noise_suppression_backend", R"({"backend":"nvidia_maxine"})");
  Value status = ok("get_noise_suppression_status");
  EXPECT_EQ(status.at("preferredBackend"), "nvidia_maxine");
  EXPECT_EQ(status.at("activeBackend"), "rnnoise");
  ok("set_noise_suppression_backend", R"({"backend":"Maxine2"})");  // unknown: rnnoise
  EXPECT_EQ(ok("get_noise_suppression_status").at("preferredBackend"), "rnnoise");
  ok("set_neural_denoise", R"({"enabled":false})");
  status = ok("get_noise_suppression_status");
  EXPECT_EQ(status.at("activeBackend"), "off");
  EXPECT_EQ(status.at("fallbackReason"), "neural_denoise_disabled");
}

TEST_F(SessionCommands, QualityMetricsTakeTheirCounters) {
  *hold(*live_->state().active_ai_model) = nullptr;
  ok("set_neural_denoise", R"({"enabled":false})");
  // Sets known counts, so the first reply must show 3 and 40 whatever was counted before.
  live_->state().engine.conversion_error_count->store(3);
  live_->state().engine.converted_frame_count->store(40);
  auto first = call("get_session_quality_metrics");
  ASSERT_TRUE(first && first->ok);
  EXPECT_EQ(first->json,
            R"({"backend":"","errors":3,"frames_ok":40,"preproc_active_backend":"off",)"
            R"("preproc_fallback_reason":"neural_denoise_disabled","preproc_maxine_available":false,)"
            R"("preproc_neural_denoise_enabled":false,"preproc_preferred_backend":"rnnoise",)"
            R"("preproc_rnnoise_available":true,"preproc_webrtc_available":true})");
  const Value second = ok("get_session_quality_metrics");
  // The first reading took the counts, so a second one right after it finds 0. Two readers of this
  // command would therefore split the numbers between them.
  EXPECT_EQ(second.at("errors"), 0);
  EXPECT_EQ(second.at("frames_ok"), 0);
}

TEST_F(SessionCommands, SpeedSampleCountsRoundedUpMilliseconds) {
  // The counts aren't reset for this test, so it compares two samples and checks only the growth
  // between them.
  const Value before = ok("get_hyperlite_speed_sample");
  audio::record_fast_voice_speed(std::chrono::microseconds(200));
  audio::record_fast_voice_speed(std::chrono::microseconds(3000));
  audio::record_fast_voice_speed(std::chrono::microseconds(250000));
  const Value after = ok("get_hyperlite_speed_sample");
  // Fatal, because the buckets up to index 100 are read below.
  ASSERT_EQ(after.at("bucketsMs").size(), 101u);
  const auto grew = [&](std::size_t i) {
    return after.at("bucketsMs")[i].get<std::uint64_t>() - before.at("bucketsMs")[i].get<std::uint64_t>();
  };
  // 200 µs is rounded up to 1 ms, 3000 µs is exactly 3 ms and stays in bucket 3, and 250 ms lies
  // beyond the table and is counted in the last bucket, 100.
  EXPECT_EQ(grew(1), 1u);
  EXPECT_EQ(grew(3), 1u);
  EXPECT_EQ(grew(100), 1u);
  EXPECT_EQ(after.at("inferences").get<std::uint64_t>() - before.at("inferences").get<std::uint64_t>(), 3u);
}

TEST(StatusValues, LatencyStatisticsWriteNonFiniteNumbersAsNull) {
  // The helpers write a key with its value, so they need an object that is already open.
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  write_latency_statistics(out, "primaryEstimatedDelay",
                           LatencyStatistics{1.0, std::nan(""), 3.5, 4, 1, std::numeric_limits<double>::infinity()});
  write_latency_statistics(out, "monitorEstimatedDelay", std::nullopt);
  write_realtime_health(out, RealtimeHealth::limited);
  out.end_object();
  // JSON has no NaN or infinity, so those two numbers become null one by one while their
  // neighbours stay. Absent statistics become a single null under their key.
  EXPECT_EQ(out.take(),
            R"({"primaryEstimatedDelay":{"minimumMs":1.0,"typicalMs":null,"maximumMs":3.5,"measuredBlocks":4,)"
            R"("invalidatedBlocks":1,"coverage":null},"monitorEstimatedDelay":null,"health":"limited"})");
}

}  // namespace
}  // namespace kivo::app::session_commands_test
