// The effect lab on the live session end to end, on the private PulseAudio server of
// scripts/pulse-test-daemon: the session runs effects only on a 1 kHz tone played into "Kivo Test
// Mic", and "Kivo Test Cable" is recorded throughout. A user preset's draft previews; its gain set
// to -6 and -12 dB during the preview follows on the cable; switching another effect on rebuilds
// without a silent run; stopping brings back the voice from before. Applied, the running gain then
// moves with the chain's activation id, and an older id changes nothing. Real time, so it runs
// alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/labs/lab/key_params.h"
#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_preview.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_store.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/tests/control_test_support.h"
#include "app/tests/preset_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/preset_document_v2.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::lab_pulse_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;
using control_testing::eventually;
using control_testing::TempDataFolder;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 50;  // 20 ms
constexpr float kToneAmplitude = 0.25f;

class LabPulseTest : public ::testing::Test {
 protected:
  // The cable's level over the last 400 ms after 400 ms to settle: the median of 20 ms windows.
  double settled_level_db() {
    std::this_thread::sleep_for(800ms);
    const std::vector<float> heard = recorder_->samples();
    const std::size_t end = heard.size();
    const auto measured = audio::testing::median_over_windows(heard, end - 400 * kRate / 1000, end, kWindow, kRate);
    return audio::testing::to_db(measured.rms);
  }
  std::size_t index_of(std::string_view type) {
    auto draft = hold(lab_->draft);
    for (std::size_t i = 0; i < draft->effects.size(); ++i) {
      if (draft->effects[i].effect->type_id() == type) return i;
    }
    return draft->effects.size();
  }
  void expect_no_quiet_run(std::size_t from) {
    std::this_thread::sleep_for(600ms);
    const std::vector<float> heard = recorder_->samples();
    const auto quiet = audio::testing::longest_quiet_run(heard, from, from + kRate / 2, 0.005f);
    EXPECT_LT(quiet.length, kRate / 10) << "quiet from frame " << quiet.at;
  }

  const base::Clock* clock_ = &base::real_clock();
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = std::make_shared<LiveVoice>(
      base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create(),
      LiveParameterSlot::create(), std::make_shared<ActiveLibraryVoice>(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<base::PoisonMutex<std::optional<std::string>>>(), lab_);
  std::optional<audio::testing::SignalRecorder> recorder_;
};

TEST_F(LabPulseTest, PreviewEditsAndLiveParameterMovesReachTheCable) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto mic = audio::find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  TempDataFolder folder;
  const platform::Paths paths = folder.paths();
  auto dirs = resolve_dsp_preset_dirs(paths);
  ASSERT_TRUE(dirs.has_value());
  testing::write_file(dirs->user_dir / "dsp-user.json", testing::v1_text("dsp-user", 1, "User", -3.0));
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
  *hold(live_->state().active_effect_preset_key) = std::string("Before");

  auto player =
      audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, kToneAmplitude, 60 * kRate, kRate));
  ASSERT_TRUE(player) << player.error();
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, 60 * kRate);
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

  // The user preset's draft previewed with its gain at 0 dB: the reference, the chain's own input
  // stage included (the chain builder's automatic gain control, which pulls this tone to -18 dB).
  ASSERT_TRUE(open_lab_draft(*lab_, *live_, *clock_, paths, std::string("dsp-user"), LabReplyKind::kInfo).has_value());
  const std::size_t gain = index_of("gain");
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", 0.0}}}}));
  ASSERT_EQ(apply_lab_draft_to_engine(*lab_, *live_, true).value(), "User");
  const double reference = settled_level_db();
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Lab Draft");

  // -6 dB, then -12 dB, during the preview.
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -6.0}}}}));
  EXPECT_NEAR(settled_level_db() - reference, -6.0, 0.5);
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  EXPECT_NEAR(settled_level_db() - reference, -12.0, 0.5);

  // Another effect switched on rebuilds the running chain without a silent run.
  const std::size_t before_switch = recorder_->recorded_frames();
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index_of("equalizer"), true).has_value());
  expect_no_quiet_run(before_switch);

  // Stopping brings back the voice from before: its level and its name.
  ASSERT_TRUE(stop_lab_preview(*lab_, *live_));
  EXPECT_NEAR(settled_level_db(), unprocessed, 0.5);
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Before");

  // Applied, the draft stays. A move with the running chain's activation id reaches the cable (by
  // the live-edit ring while the session drains it, else under the chain's lock); one with an
  // older id changes nothing.
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index_of("equalizer"), false).has_value());
  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, false).has_value());
  EXPECT_NEAR(settled_level_db() - reference, -12.0, 0.5);
  const std::string activation = std::to_string(live_->state().live_effect_chain->lock()->id());
  ASSERT_TRUE(update_effect_param(*lab_, *live_, {"gain", "gain_db", -6.0, std::nullopt, activation}).has_value());
  EXPECT_NEAR(settled_level_db() - reference, -6.0, 0.5);
  const std::string older = std::to_string(live_->state().live_effect_chain->lock()->id() - 1);
  auto stale = update_effect_param(*lab_, *live_, {"gain", "gain_db", -20.0, std::nullopt, older});
  if (!dsp::daze_edits_accepting()) {
    EXPECT_EQ(stale.error(), kSelectedVoiceChangedText);
  }
  EXPECT_NEAR(settled_level_db() - reference, -6.0, 0.5);

  // A voice graph's second-generation effect moves the same way: the equalizer's output level.
  constexpr std::string_view kEqualizerGraph = R"({
    "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "eq-graph", "revision": 1,
    "metadata": {"name": "Equalizer"},
    "compatibility": {"minimum_app_version": "1.4.0", "required_effects": ["parametric_eq"]},
    "graph": {"root": "chain", "nodes": [
      {"kind": "serial", "id": "chain", "children": ["eq"]},
      {"kind": "effect", "id": "eq", "type": "parametric_eq", "params": {"output_db": 0.0}}]}})";
  auto parsed = base::json::parse(kEqualizerGraph);
  ASSERT_TRUE(parsed.has_value());
  auto document = dsp::DspPresetDocumentV2::deserialize(*parsed);
  ASSERT_TRUE(document.has_value()) << document.error();
  auto graph = compile_daze_voice_graph(*document);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  replace_daze_graph(*live_, std::move(*graph));
  const double graph_reference = settled_level_db();
  const std::string graph_activation = std::to_string(live_->state().live_effect_chain->lock()->id());
  for (const double db : {-6.0, -12.0}) {
    SCOPED_TRACE(db);
    ASSERT_TRUE(update_effect_param(*lab_, *live_, {"parametric_eq", "output_db", db, "eq", graph_activation}).has_value());
    EXPECT_NEAR(settled_level_db() - graph_reference, db, 0.5);
  }

  recorder_->stop();
}

}  // namespace
}  // namespace kivo::app::lab_pulse_test
