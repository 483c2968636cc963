// The control operations on the live session end to end, on the private PulseAudio server of
// scripts/pulse-test-daemon: the session runs effects only on a 1 kHz tone played into "Kivo Test
// Mic", and "Kivo Test Cable" is recorded throughout. A graph whose gain follows a level macro is
// published; set_macro moves the cable level as the macro says and, once the persistence clock
// passed 400 ms, config.json holds the macro's entry; a publication overtaken by a layer change
// changes nothing; publishing a -12 dB graph preset drops the cable by 12 dB without a silent block;
// effects_off leaves the tone unprocessed and config.json's dsp_enabled false. Real time, so it
// runs alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/live_voice/stereo_settings.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/live_chains.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/tests/control_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/preset_document_v2.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::control_pulse_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using control_testing::eventually;
using control_testing::TempDataFolder;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 50;  // 20 ms
constexpr float kToneAmplitude = 0.25f;

// A graph of one gain whose level follows the macro "level": 0 dB at 1.0, -24 dB at 0.0.
constexpr std::string_view kLevelGraph = R"({
  "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "level-graph", "revision": 1,
  "metadata": {"name": "Level"},
  "compatibility": {"minimum_app_version": "1.4.0", "required_effects": ["gain"]},
  "graph": {"root": "chain", "nodes": [
    {"kind": "serial", "id": "chain", "children": ["level"]},
    {"kind": "effect", "id": "level", "type": "gain", "params": {"gain_db": 0.0}}]},
  "control": {"macros": [{"id": "level", "label": "Level", "default": 1.0,
    "targets": [{"node": "level", "param": "gain_db", "min": -24.0, "max": 0.0}]}]}})";

// A graph of one gain at -12 dB.
constexpr std::string_view kQuieterGraph = R"({
  "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "quieter", "revision": 1,
  "metadata": {"name": "Quieter"},
  "compatibility": {"minimum_app_version": "1.4.0", "required_effects": ["gain"]},
  "graph": {"root": "chain", "nodes": [
    {"kind": "serial", "id": "chain", "children": ["quiet"]},
    {"kind": "effect", "id": "quiet", "type": "gain", "params": {"gain_db": -12.0}}]}})";

dsp::EffectChain compiled(std::string_view text) {
  auto document = dsp::DspPresetDocumentV2::deserialize(base::json::parse(text).value());
  EXPECT_TRUE(document) << document.error();
  auto chain = compile_daze_voice_graph(*document);
  EXPECT_TRUE(chain) << chain.error();
  return chain ? std::move(*chain) : dsp::EffectChain();
}

class ControlPulseTest : public ::testing::Test {
 protected:
  // The cable's level over the last 400 ms, after letting a change settle for 400 ms: the median
  // of its 20 ms windows, so that a buffer the loaded machine drops now and then does not count.
  double settled_level_db() {
    std::this_thread::sleep_for(800ms);
    const std::vector<float> heard = recorder_->samples();
    const std::size_t end = heard.size();
    const auto measured = audio::testing::median_over_windows(heard, end - 400 * kRate / 1000, end, kWindow, kRate);
    return audio::testing::to_db(measured.rms);
  }
  VoicePublication select(std::string id, dsp::EffectChain chain) {
    VoicePublication publication;
    publication.effect_layer = LayerMode::kSelect;
    publication.dsp = PublishedDsp{id, std::move(chain), StereoSettings{}, id};
    return publication;
  }
  VoiceSwitchLease lease() {
    auto taken = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    EXPECT_TRUE(taken);
    return std::move(*taken);
  }

  const base::Clock* clock_ = &base::real_clock();
  std::shared_ptr<LiveVoice> live_ =
      std::make_shared<LiveVoice>(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  std::optional<audio::testing::SignalRecorder> recorder_;
};

TEST_F(ControlPulseTest, ControlActionsChangeWhatTheCableCarries) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto mic = audio::find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  TempDataFolder folder;
  base::ManualClock persist_clock;
  ControllerPersistence persistence(live_->state().live_parameters, live_->state().switching, folder.paths(), persist_clock);
  const ControlContext context{clock_, live_, folder.paths(), {}, &persistence};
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
  auto started = start_audio_engine_thread(*live_, *clock_, {});
  ASSERT_TRUE(started) << started.error();
  struct SessionStop {
    LiveVoice& live;
    ~SessionStop() { stop_voice_conversion(live, {}); }
  } session_stop{*live_};
  ASSERT_TRUE(eventually([&] { return recorder_->recorded_frames() > kRate; }));
  const double unprocessed = settled_level_db();
  ASSERT_GT(unprocessed, -40.0) << "the tone does not reach the cable";

  // The level graph at its default position passes the tone unchanged.
  ASSERT_TRUE(commit_pending_voice_activation(*live_, lease(), select("level-graph", compiled(kLevelGraph))));
  const double published = settled_level_db();
  EXPECT_NEAR(published, unprocessed, 0.5);

  // set_macro 50: half way, -12 dB; saved into the preset's graph record after 400 ms.
  ASSERT_TRUE(perform_tuning_action(context, ControlAction{ControlAction::SetMacro{"level", 50}}));
  const double half = settled_level_db();
  EXPECT_NEAR(half - published, -12.0, 0.5);
  ASSERT_TRUE(eventually([&] { return persist_clock.waiter_count() == 1; }));
  persist_clock.advance(kControllerPersistDelay);
  ASSERT_TRUE(eventually([&] {
    const auto calibration = read_app_config_locked(folder.paths()).voice.dsp_calibration;
    const auto found = calibration.find("level-graph#graph");
    return found != calibration.end() && found->second.contains("@macro.level");
  }));
  EXPECT_EQ(read_app_config_locked(folder.paths()).voice.dsp_calibration.at("level-graph#graph").at("@macro.level"),
            0.5);
  ASSERT_TRUE(perform_tuning_action(context, ControlAction{ControlAction::SetMacro{"level", 100}}));
  const double restored = settled_level_db();
  EXPECT_NEAR(restored, published, 0.5);

  // A publication overtaken by a change that passed the voice switch gate changes nothing.
  {
    VoiceSwitchLease overtaken = lease();
    { ASSERT_TRUE(begin_layer_change(*live_->state().switching->voice_switch_slot)); }
    auto refused = commit_pending_voice_activation(*live_, std::move(overtaken),
                                                   select("quieter", compiled(kQuieterGraph)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VoiceSwitchRefusal::kCancelled);
  }
  EXPECT_NEAR(settled_level_db(), restored, 0.5);

  // A -12 dB graph preset published: 12 dB less on the cable. The switch itself never silences a
  // block (the chain-level test shows it block by block); here a quiet run on the cable longer
  // than a dropped buffer of the loaded machine would be one.
  const std::size_t before_switch = recorder_->recorded_frames();
  ASSERT_TRUE(commit_pending_voice_activation(*live_, lease(), select("quieter", compiled(kQuieterGraph))));
  const double dropped = settled_level_db();
  EXPECT_NEAR(dropped - restored, -12.0, 0.5);
  {
    const std::vector<float> heard = recorder_->samples();
    const auto quiet = audio::testing::longest_quiet_run(heard, before_switch, before_switch + kRate / 2, 0.01f);
    EXPECT_LT(quiet.length, kRate / 10) << "quiet from frame " << quiet.at;
  }

  // effects_off: the tone as it comes in, and the effect selection cleared in config.json.
  save_controller_effect_selection(folder.paths(), EffectSelection::set("quieter", "Quieter"));
  ASSERT_TRUE(control_voice_layer_off(context, false, true, false));
  EXPECT_NEAR(settled_level_db(), unprocessed, 0.5);
  const AppConfig saved = read_app_config_locked(folder.paths());
  EXPECT_FALSE(saved.voice.dsp_enabled);
  EXPECT_FALSE(saved.voice.active_voice_preset_id);

  recorder_->stop();
}

}  // namespace
}  // namespace kivo::app::control_pulse_test
