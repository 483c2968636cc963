// The saved audio settings brought into the live state at start, and the scene command's choice
// applied and saved, on the process's state and a temporary settings file.
#include "app/live/voice_session/saved_audio_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "app/base/config/app_config.h"
#include "app/base/config/live_settings.h"
#include "app/base/config/settings_file.h"
#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/device_scene_commands.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app::saved_audio_settings_test {
namespace {

namespace fs = std::filesystem;
using testing::session_state_at_launch;

TEST(SavedAudioSettingsTest, SavedTextsAndNumbersTakeTheirFallbacksAndClamps) {
  // The changes and checks are lambdas without captures, which is what lets them convert to plain
  // function pointers. A check sees both the engine's parameter slot and, through the live voice,
  // the rest of the state.
  struct Case {
    const char* name;
    void (*change)(AppConfig&);
    void (*check)(LiveParameterSlot&, LiveVoice&);
  };
  // The order of the rows matters, since they share one live voice. Many rows check two places,
  // the settings document with its texts and the engine's record with its numbers, because a
  // restore has to bring both to the same choice.
  const Case cases[] = {
      {"EchoCancellationStaysOff", [](AppConfig& c) { c.audio.echo_cancellation_enabled = true; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // The file asks for echo cancellation, yet both places must show it off after the
         // restore.
         EXPECT_FALSE(hold(testing::session_pipeline()->voice_pipeline_settings)->echo_cancellation_enabled);
         EXPECT_FALSE(s.current().echo_cancellation);
       }},
      {"TailCleanupIsCaseSensitive", [](AppConfig& c) { c.audio.rvc_tail_cleanup_mode = "Soft_Fade"; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // "Soft_Fade" is not recognised with these capitals, so the mode falls back to "legacy",
         // which the engine knows as 0.
         EXPECT_EQ(hold(testing::session_pipeline()->voice_pipeline_settings)->rvc_tail_cleanup_mode, "legacy");
         EXPECT_EQ(s.current().tail_cleanup_mode, 0u);
       }},
      {"OkadaEnergyGate", [](AppConfig& c) { c.audio.rvc_silence_gate_mode = "okada_energy"; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // The saved name "okada_energy" is accepted as another spelling of "energy", and the
         // document shows the plain name afterwards.
         EXPECT_EQ(hold(testing::session_pipeline()->voice_pipeline_settings)->rvc_silence_gate_mode, "energy");
         EXPECT_EQ(s.current().silence_gate_mode, 1u);
       }},
      {"CapitalEnergyGate", [](AppConfig& c) { c.audio.rvc_silence_gate_mode = "Energy"; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // Unlike the alias above, a capital letter is not forgiven: "Energy" ends as the fallback
         // "preprocessor_vad", number 0.
         EXPECT_EQ(hold(testing::session_pipeline()->voice_pipeline_settings)->rvc_silence_gate_mode, "preprocessor_vad");
         EXPECT_EQ(s.current().silence_gate_mode, 0u);
       }},
      {"UnknownPitchRange",
       [](AppConfig& c) {
         // 24 is not a range the restore accepts, so the limit becomes 12 and not 24, and the
         // saved shift of 20 is cut to 12.
         c.voice.pitch_range_max = 24;
         c.audio.pitch_shift = 20;
       },
       [](LiveParameterSlot& s, LiveVoice&) { EXPECT_EQ(s.current().pitch_semitones, 12); }},
      {"RangeOf25",
       [](AppConfig& c) {
         // 25 is accepted as a range and applies in both directions, so -30 is raised to -25 in
         // the engine's record and in the document.
         c.voice.pitch_range_max = 25;
         c.audio.pitch_shift = -30;
       },
       [](LiveParameterSlot& s, LiveVoice&) {
         EXPECT_EQ(s.current().pitch_semitones, -25);
         EXPECT_EQ(hold(testing::session_pipeline()->voice_pipeline_settings)->pitch_shift, -25);
       }},
      {"Volumes",
       [](AppConfig& c) {
         // The two volumes have different ceilings: 500 is cut to 400 for the output and 250 to
         // 200 for the monitor.
         c.audio.output_volume_percent = 500;
         c.audio.monitor_volume_percent = 250;
       },
       [](LiveParameterSlot& s, LiveVoice&) {
         EXPECT_EQ(s.current().output_volume_percent, 400u);
         EXPECT_EQ(s.current().monitor_volume_percent, 200u);
       }},
      {"Threshold", [](AppConfig& c) { c.audio.silence_threshold = 0.0003f; },
       [](LiveParameterSlot& s, LiveVoice&) { EXPECT_EQ(s.current().silence_threshold_e4, 3u); }},
      {"NegativeThreshold", [](AppConfig& c) { c.audio.silence_threshold = -1.0f; },
       [](LiveParameterSlot& s, LiveVoice&) { EXPECT_EQ(s.current().silence_threshold_e4, 0u); }},
      {"BackendIsCaseSensitive", [](AppConfig& c) { c.audio.noise_suppression_backend = "WebRTC"; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // The engine receives the number 3 for this unmatched spelling, while the document keeps
         // the text exactly as it was saved. The tail and gate modes above differ, as their texts
         // are replaced too.
         EXPECT_EQ(s.current().noise_suppression_backend, 3u);
         EXPECT_EQ(hold(testing::session_pipeline()->voice_pipeline_settings)->noise_suppression_backend, "WebRTC");
       }},
      {"MonitorStartsOffOnTheSavedDevice",
       [](AppConfig& c) {
         c.audio.monitor_device = "Phones";
         c.audio.monitor_device_id = "pulse:phones";
       },
       [](LiveParameterSlot&, LiveVoice& live) {
         // The saved device is put into the route without switching it on, so a start does not
         // begin monitoring by itself.
         const MonitorRouteStatus route = live.state().monitor_route->status();
         EXPECT_EQ(route.configured_device, "Phones");
         EXPECT_EQ(route.configured_device_id, "pulse:phones");
         EXPECT_FALSE(route.requested_enabled);
         EXPECT_EQ(route.phase, MonitorRoutePhase::kDisabled);
       }},
      {"ResponseMode",
       [](AppConfig& c) {
         // These three sizes are restored as a set, and the next row builds on the values left
         // behind here.
         c.audio.block_size = 2048;
         c.audio.extra_samples = 8192;
         c.audio.crossfade_size = 1024;
       },
       [](LiveParameterSlot& s, LiveVoice&) {
         EXPECT_EQ(sample_counts(s.current()), (SampleCounts{2048, 8192, 1024}));
         const auto settings = hold(testing::session_pipeline()->voice_pipeline_settings);
         EXPECT_EQ(settings->block_size_ms, 2048u);
         EXPECT_EQ(settings->extra_samples, 8192u);
         EXPECT_EQ(settings->crossfade_size, 1024u);
       }},
      {"ResponseModeTheEngineCannotTakeKeepsTheLastOne", [](AppConfig& c) { c.audio.block_size = 0; },
       [](LiveParameterSlot& s, LiveVoice&) {
         // A block size of 0 makes the engine turn down the whole set. The other two sizes in this
         // config are the defaults, and they are not taken over either, so the 2048, 8192 and 1024
         // of the previous row remain.
         EXPECT_EQ(sample_counts(s.current()), (SampleCounts{2048, 8192, 1024}));
       }},
      {"NoSavedSceneKeepsTheSelection", [](AppConfig&) {},
       [](LiveParameterSlot&, LiveVoice& live) {
         EXPECT_FALSE(current_scene_selection(*live.state().scene_state).scene_id.has_value());
       }},
  };
  // One live voice for the cases, in order: a case may keep what the one before it restored.
  const std::shared_ptr<LiveVoice> live = testing::make_session_live_voice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)session_state_at_launch();
    // A new config per case means that a change made by one row cannot reach the next through the
    // file values, just through the live voice.
    AppConfig config;
    c.change(config);
    restore_audio_settings(config, *live);
    c.check(*live->state().live_parameters, *live);
  }
  // The pipeline settings belong to the process and outlive this test, so the three sizes that the
  // response-mode row changed are put back for the tests that follow.
  const AudioConfig defaults;
  auto settings = hold(testing::session_pipeline()->voice_pipeline_settings);
  settings->block_size_ms = defaults.block_size;
  settings->extra_samples = defaults.extra_samples;
  settings->crossfade_size = defaults.crossfade_size;
}

// `{"key":value}`: the row's key and value as the file's section writes them.
std::string written_alone(const LiveSetting& row, const AudioConfig& audio) {
  // A row writes its key and value without braces, so the object has to be opened and closed
  // around it to give text that can be parsed.
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  row.file.write(audio, out);
  out.end_object();
  return out.take();
}

// The value `row` writes in the file for the engine's `engine_value`.
std::string stored_text(const LiveSetting& row, std::int64_t engine_value) {
  // The row's field is a variant of member pointers with different types, so the visit casts the
  // number to the type of the member it points to. The other members keep their defaults, and
  // store() then turns the engine's number into the form that the file uses.
  LiveParameters values;
  std::visit(
      [&](auto field) { values.*field = static_cast<std::remove_reference_t<decltype(values.*field)>>(engine_value); },
      row.field);
  AudioConfig audio;
  row.store(values, audio);
  return written_alone(row, audio);
}

// The counterpart of the visit above: it widens the member to 64 bits, so that fields of different
// types can be compared with the table's limits.
std::int64_t engine_value(const LiveSetting& row, const LiveParameters& values) {
  return std::visit([&](auto field) { return static_cast<std::int64_t>(values.*field); }, row.field);
}

// Every row of the table: a value of its range written in the file, read back, restored at start
// into the engine's record, and stored again writes the same text; where the settings document
// has the key, the document shows the file's value. A row the restore skips keeps the launch
// value and fails here.
TEST(SavedAudioSettingsTest, EveryLiveSettingRoundTripsFromTheFileThroughTheRestore) {
  // An empty table would skip the loop and let the test pass without checking anything.
  ASSERT_FALSE(live_settings().empty());
  for (const LiveSetting& row : live_settings()) {
    SCOPED_TRACE(std::string(row.file_key));
    // Both ends and the middle are tried, since a wrong clamp shows at an end and a swapped
    // mapping often in between. The halving rounds down: a range of 0 to 3 gives 0, 1 and 3, and a
    // range of 0 to 1 tries 0 twice.
    for (const std::int64_t value : {row.min, row.min + (row.max - row.min) / 2, row.max}) {
      SCOPED_TRACE(value);
      const std::string text = stored_text(row, value);
      (void)session_state_at_launch();
      // A new live voice per value keeps an earlier restore from hiding a row that the restore
      // skips.
      const std::shared_ptr<LiveVoice> live = testing::make_session_live_voice();
      AppConfig config;
      // The restore clamps the pitch to the saved range, so a narrower range here would cut the
      // ends of the pitch row and break its round trip.
      config.voice.pitch_range_max = kWidestPitchSemitones;
      const auto parsed = base::json::parse(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      // The text holds a single key, so this also requires that a section lacking the other keys
      // can be read.
      auto read = AudioConfig::deserialize(*parsed);
      ASSERT_TRUE(read.has_value()) << read.error();
      config.audio = *read;
      restore_audio_settings(config, *live);
      const LiveParameters restored = live->state().live_parameters->current();
      EXPECT_EQ(engine_value(row, restored), value);
      // Starts from the defaults and not from config.audio. Otherwise the text could match even if
      // store() did nothing.
      AudioConfig written;
      row.store(restored, written);
      EXPECT_EQ(written_alone(row, written), text);
      // A row without a page entry has no place in the settings document, so there is nothing to
      // compare for it.
      if (row.page) {
        base::json::TextWriter out(base::json::Layout::kCompact);
        out.begin_object();
        row.page->write(*hold(testing::session_pipeline()->voice_pipeline_settings), out);
        out.end_object();
        const auto shown = base::json::parse(out.take());
        ASSERT_TRUE(shown.has_value());
        // The key may be named differently in the two places, so the parsed values are compared
        // and not the texts.
        EXPECT_EQ((*shown)[std::string(row.page_key)], (*parsed)[std::string(row.file_key)]) << row.page_key;
      }
    }
  }
  // The last row leaves its maximum in the settings that the process shares, so a restore of the
  // defaults takes it out again.
  restore_audio_settings(AppConfig{}, *testing::make_session_live_voice());
}

// The launch values are the table's reading of the file's defaults: a fresh slot and a restore of
// a file without an audio section agree, and so do the settings document at launch and the rows'
// reading of the defaults.
TEST(SavedAudioSettingsTest, TheLaunchValuesAreTheRestoreOfTheDefaults) {
  const MarlquistSettings document_at_launch = default_voice_pipeline_config();
  // Begins as a copy so that fields no row covers compare as equal. A difference can then only
  // come from a row that reads a default differently from the launch document.
  MarlquistSettings document_of_rows = document_at_launch;
  for (const LiveSetting& row : live_settings()) row.restore_page(AudioConfig{}, LiveLimits{}, document_of_rows);
  EXPECT_EQ(document_of_rows, document_at_launch);

  (void)session_state_at_launch();
  const std::shared_ptr<LiveVoice> live = testing::make_session_live_voice();
  restore_audio_settings(AppConfig{}, *live);
  const LiveParameters restored = live->state().live_parameters->current();
  // This slot is created fresh and does not pass through a restore, which makes it an independent
  // source for the launch values.
  const LiveParameters at_launch = LiveParameterSlot::create()->current();
  for (const LiveSetting& row : live_settings()) {
    SCOPED_TRACE(std::string(row.file_key));
    EXPECT_EQ(engine_value(row, restored), engine_value(row, at_launch));
  }
}

class SceneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("kivo-scene-command-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The file does not exist at first, so the first choice a test makes also has to create it.
  fs::path config_file() const { return folder_ / "config.json"; }
  fs::path folder_;
  // Built anew with the fixture for each test, so a selection does not carry over from one test to
  // the next, though it does between the cases of one test.
  std::shared_ptr<LiveVoice> live_ = testing::make_session_live_voice();
};

TEST_F(SceneCommandTest, AChoiceIsAppliedClampedAndSavedOrClearedFromTheFile) {
  LiveVoice& live = *live_;
  // Takes an id from the catalogue instead of naming one, so the test holds for whichever scenes
  // are there, provided there is at least one.
  const std::string first_id = live.state().scene_state->catalogue.scenes.front().id;
  // An empty `level` means that the caller gave none, and an empty `saved_level` means that the
  // file must not contain one.
  struct Case {
    const char* name;
    std::optional<std::string> scene;
    std::optional<double> level;
    std::optional<std::string> selected;
    double reported;
    std::optional<double> saved_level;
  };
  // The cases run on one live voice, so a missing level shows the one before it: -24 comes from
  // the floored -100, and -6 from the unknown scene. An unknown id clears the selection but its
  // level still counts. 10 is capped to 6, and a level of 0 is reported as 0 but left out of the
  // file.
  const Case cases[] = {
      {"LoudIsCapped", first_id, 10.0, first_id, 6.0, 6.0},
      {"QuietIsFloored", first_id, -100.0, first_id, -24.0, -24.0},
      {"NoLevelKeepsTheLevel", first_id, std::nullopt, first_id, -24.0, -24.0},
      {"OtherCaseSelectsNone", "RAIN-NOT-" + first_id, -6.0, std::nullopt, -6.0, -6.0},
      {"NullClearsAndKeepsTheLevel", std::nullopt, std::nullopt, std::nullopt, -6.0, -6.0},
      {"ZeroLevelLeavesTheFile", first_id, 0.0, first_id, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = set_scene(live, config_file(), c.scene, c.level);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const base::json::Value list = *base::json::parse(*reply);
    if (c.selected) {
      EXPECT_EQ(list["selected"], base::json::Value(*c.selected));
    } else {
      EXPECT_TRUE(list["selected"].is_null());
    }
    EXPECT_DOUBLE_EQ(list["volumeDb"].get<double>(), c.reported);
    EXPECT_FALSE(list["paused"].get<bool>());
    // Loaded again from disk, so that the check covers what the next start would read and not just
    // the reply.
    const AppConfig saved = AppConfig::load_from(config_file());
    EXPECT_EQ(saved.audio.scene_id, c.selected);
    EXPECT_EQ(saved.audio.scene_volume_db, c.saved_level);
  }
}

TEST_F(SceneCommandTest, AFailedSaveKeepsTheNewChoiceLive) {
  // A folder cannot be replaced by the settings file, so the save fails while the choice itself is
  // valid.
  fs::create_directories(config_file());  // a folder where the settings file goes
  LiveVoice& live = *live_;
  const std::string first_id = live.state().scene_state->catalogue.scenes.front().id;
  const auto reply = set_scene(live, config_file(), first_id, -3.0);
  EXPECT_FALSE(reply.has_value());
  // The choice takes effect before the save and is not rolled back: the caller gets an error, yet
  // the scene stays selected for this run.
  EXPECT_EQ(current_scene_selection(*live.state().scene_state).scene_id, first_id);
  fs::remove_all(config_file());
}

}  // namespace
}  // namespace kivo::app::saved_audio_settings_test
