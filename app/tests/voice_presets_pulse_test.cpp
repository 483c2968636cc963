// Presets on the running voice end to end, on the private PulseAudio server of
// scripts/pulse-test-daemon: the session runs effects only on a 1 kHz tone played into "Kivo Test
// Mic", and "Kivo Test Cable" is recorded throughout. The launch deferred its audio, which the first
// apply (a unity preset by name) starts and the next does not start again. Applying a user preset of -12 dB by id drops
// the cable by 12 dB and tells the window; the A/B slots switch the level between a unity preset and
// the quieter one; the graph lab opens the unity preset with a level macro, edits it live and moves
// its macro, which the cable follows, saves it and, closed with restore after a later change, puts
// the stored preset back; a calibration saved by id is heard once the preset is applied again and
// its reset takes it away. Real time, so it runs alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/config/app_config.h"
#include "app/base/config/dsp_calibration_store.h"
#include "app/labs/graph_lab/dsp_calibration_commands.h"
#include "app/labs/graph_lab/graph_lab_session.h"
#include "app/labs/lab/key_params.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_commands.h"
#include "app/live/voice_session/audio_session.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/tests/control_test_support.h"
#include "app/tests/preset_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::voice_presets_pulse_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;
using control_testing::eventually;
using control_testing::TempDataFolder;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 50;  // 20 ms
constexpr float kToneAmplitude = 0.25f;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// One gain node at `gain_db`, with the macro "level" driving it from -24 dB (0) to 0 dB (1).
std::string gain_graph(std::string_view id, std::string_view name, double gain_db) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"{}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["gain"]}},)"
      R"("graph":{{"root":"chain","nodes":[{{"kind":"serial","id":"chain","children":["level"]}},)"
      R"({{"kind":"effect","id":"level","type":"gain","params":{{"gain_db":{:.1f}}}}}]}},)"
      R"("control":{{"macros":[{{"id":"level","label":"Level","default":1.0,)"
      R"("targets":[{{"node":"level","param":"gain_db","min":-24.0,"max":0.0}}]}}]}}}})",
      id, name, gain_db);
}

class VoicePresetsPulseTest : public ::testing::Test {
 protected:
  double settled_level_db() {
    std::this_thread::sleep_for(800ms);
    const std::vector<float> heard = recorder_->samples();
    const std::size_t end = heard.size();
    const auto measured = audio::testing::median_over_windows(heard, end - 400 * kRate / 1000, end, kWindow, kRate);
    return audio::testing::to_db(measured.rms);
  }

  const base::Clock* clock_ = &base::real_clock();
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = std::make_shared<LiveVoice>(
      base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create(),
      LiveParameterSlot::create(), std::make_shared<ActiveLibraryVoice>(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<base::PoisonMutex<std::optional<std::string>>>(), lab_);
  std::optional<audio::testing::SignalRecorder> recorder_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(VoicePresetsPulseTest, PresetsSlotsAndTheGraphLabChangeWhatTheCableCarries) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto mic = audio::find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  TempDataFolder folder;
  const platform::Paths paths = folder.paths();
  auto dirs = resolve_dsp_preset_dirs(paths);
  ASSERT_TRUE(dirs.has_value());
  testing::write_file(dirs->user_dir / "unity.json", gain_graph("unity-voice", "Unity", 0.0));
  testing::write_file(dirs->user_dir / "quieter.json", gain_graph("quieter-voice", "Quieter", -12.0));
  const EventSink events = [this](std::string event, Value) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  };
  {
    auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
    settings->input_device = kMicSource;
    settings->output_device = kCable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
    settings->rvc_enabled = false;
  }
  live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
  live_->state().ai_processing_enabled->store(false);
  live_->state().dsp_effects_enabled->store(false);
  live_->state().passthrough_active->store(true);

  auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, kToneAmplitude, 40 * kRate, kRate));
  ASSERT_TRUE(player) << player.error();
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, 40 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  recorder_.emplace(std::move(*recorder));
  // A launch that deferred its audio: the first apply starts it.
  live_->state().audio_start_deferred.store(true);
  auto first = apply_voice_by_name(*live_, *clock_, paths, events, "  UNITY ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Applied: Unity");
  ASSERT_TRUE(live_->state().audio_running->load());
  struct SessionStop {
    LiveVoice& live;
    ~SessionStop() {
      hold(graph_lab_session_slot())->reset();
      stop_voice_conversion(live, {});
    }
  } session_stop{*live_};
  ASSERT_TRUE(eventually([&] { return recorder_->recorded_frames() > kRate; }));
  const double unprocessed = settled_level_db();
  ASSERT_GT(unprocessed, -40.0) << "the tone does not reach the cable";  // through the unity preset

  // apply_dsp_preset of the -12 dB preset.
  const auto changes = [this] {
    std::lock_guard lock(events_mutex_);
    return std::count(events_.begin(), events_.end(), "control-state-changed");
  };
  const auto changes_before = changes();
  auto applied = apply_dsp_preset_by_id(*live_, *clock_, paths, events, "quieter-voice");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "Quieter");
  const double quieter = settled_level_db();
  EXPECT_NEAR(quieter - unprocessed, -12.0, 0.5);
  {
    // The second apply did not start the audio again.
    std::lock_guard lock(events_mutex_);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "audio-started"), 1);
  }
  EXPECT_EQ(changes(), changes_before + 1);

  // Slot B holds the unity preset: toggling switches between the two levels.
  ASSERT_TRUE(set_ab_voice(*live_, paths, events, "B", "unity-voice"));
  EXPECT_NEAR(settled_level_db(), quieter, 0.5);
  ASSERT_EQ(toggle_ab(*live_, events), "Active: B");
  EXPECT_NEAR(settled_level_db(), unprocessed, 0.5);
  ASSERT_EQ(toggle_ab(*live_, events), "Active: A");
  EXPECT_NEAR(settled_level_db(), quieter, 0.5);

  // The graph lab on the unity preset: opening makes it live, a value edit is a live edit, and
  // the macro half way drops the level by 12 dB.
  auto opened = graph_lab_open(*live_, *clock_, paths, events, "unity-voice");
  ASSERT_TRUE(opened) << opened.error();
  const double unity = settled_level_db();
  EXPECT_NEAR(unity, unprocessed, 0.5);
  Value document = (*hold(graph_lab_session_slot()))->working.to_value();
  document["metadata"]["description"] = "edited";
  auto updated = graph_lab_update(*live_, events, document);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(Value::parse(*updated).at("mode"), "daze");
  ASSERT_TRUE(graph_lab_set_macro(*live_, "level", 0.5));
  EXPECT_NEAR(settled_level_db() - unity, -12.0, 0.5);

  // Saved in place: a new revision file with the macro position baked in, and the preset's saved
  // graph state dropped from the settings.
  ASSERT_TRUE(store_dsp_calibration_by_id(paths, "unity-voice", {{"@macro.level", 0.25}}));
  auto saved = graph_lab_save(paths, "Unity", false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_NE(saved->fileName.find(".r2"), std::string::npos) << saved->fileName;
  EXPECT_TRUE(std::filesystem::exists(dirs->user_dir / saved->fileName));
  EXPECT_FALSE(read_app_config_locked(paths).voice.dsp_calibration.contains("unity-voice#graph"));

  // A later change closed with restore: the stored preset plays again.
  ASSERT_TRUE(graph_lab_set_macro(*live_, "level", 1.0));
  document = (*hold(graph_lab_session_slot()))->working.to_value();
  document["metadata"]["description"] = "edited again";
  ASSERT_TRUE(graph_lab_update(*live_, events, document));
  EXPECT_NEAR(settled_level_db(), unity, 0.5);
  ASSERT_TRUE(graph_lab_close(*live_, *clock_, paths, events, "unity-voice", true));
  EXPECT_NEAR(settled_level_db() - unity, -12.0, 0.5);

  // A calibration saved by id is heard once the preset is applied again; its reset removes it.
  ASSERT_TRUE(apply_dsp_preset_by_id(*live_, *clock_, paths, events, "quieter-voice"));
  EXPECT_NEAR(settled_level_db() - unprocessed, -12.0, 0.5);
  const std::string activation = std::to_string(live_->state().live_effect_chain->lock()->id());
  CalibrationParams calibration;
  calibration.values["@macro.level"] = 0.75;
  auto calibrated = save_dsp_calibration_by_id(*live_, paths, "quieter-voice", calibration, activation);
  ASSERT_TRUE(calibrated) << calibrated.error();
  EXPECT_NEAR(settled_level_db() - unprocessed, -12.0, 0.5);
  ASSERT_TRUE(apply_dsp_preset_by_id(*live_, *clock_, paths, events, "quieter-voice"));
  // The macro moved from 1 to 0.75 takes the level down further, within the macro's range.
  const double calibrated_level = settled_level_db() - unprocessed;
  EXPECT_LT(calibrated_level, -14.0);
  EXPECT_GT(calibrated_level, -24.5);
  const std::string reapplied = std::to_string(live_->state().live_effect_chain->lock()->id());
  auto reset = reset_dsp_calibration(*live_, paths, events, "quieter-voice", reapplied);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_NEAR(settled_level_db() - unprocessed, -12.0, 0.5);

  // A graph preset whose metadata controls name its gain node: listed, its key parameter bound to
  // the running graph, and a move of it to -6 dB takes the cable down by 6 dB.
  std::string keyed = gain_graph("keyed-voice", "Keyed", 0.0);
  const std::string metadata = R"("metadata":{"name":"Keyed")";
  keyed.replace(keyed.find(metadata), metadata.size(),
                metadata + R"(,"controls":[{"effect_instance_id":"level","param":"gain_db","label":"Level",)"
                           R"("min":-24.0,"max":0.0,"step":0.5}])");
  testing::write_file(dirs->user_dir / "keyed.json", keyed);
  auto keyed_applied = apply_dsp_preset_by_id(*live_, *clock_, paths, events, "keyed-voice");
  ASSERT_TRUE(keyed_applied) << keyed_applied.error();
  EXPECT_NEAR(settled_level_db() - unprocessed, 0.0, 0.5);
  auto key_params = get_dsp_preset_key_params(*live_, paths, "keyed-voice");
  ASSERT_TRUE(key_params) << key_params.error();
  const Value listed = Value::parse(*key_params);
  const auto level = std::find_if(listed.begin(), listed.end(), [](const Value& p) { return p.at("effectInstanceId") == "level"; });
  ASSERT_NE(level, listed.end()) << *key_params;
  EXPECT_EQ(level->at("effect"), "gain");
  EXPECT_EQ(level->at("param"), "gain_db");
  EXPECT_EQ(level->at("currentValue"), 0.0);
  auto moved = update_effect_param(*lab_, *live_, {"gain", "gain_db", -6.0, std::string("level"),
                                             level->at("activationId").get<std::string>()});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "Updated gain.gain_db");
  EXPECT_NEAR(settled_level_db() - unprocessed, -6.0, 0.5);

  recorder_->stop();
}

}  // namespace
}  // namespace kivo::app::voice_presets_pulse_test
