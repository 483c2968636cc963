// The live voice's own state as the application builder makes it.
#include "app/live/live_voice/live_voice.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/live/live_voice/lab_preview_watch.h"
#include "app/live/live_voice/live_voice_state.h"
#include "kivo-base/clock.h"

namespace kivo::app::live_voice_test {
namespace {

// The labs' watch of a preview that runs, or of none, asking for the default stereo settings.
class PreviewStub final : public LabPreviewWatch {
 public:
  explicit PreviewStub(bool running) : running_(running) {}
  bool is_preview_running() override { return running_; }
  std::optional<StereoSettings> preview_stereo_settings() override {
    return running_ ? std::optional<StereoSettings>(StereoSettings{}) : std::nullopt;
  }
  void forget_preview() override { running_ = false; }

 private:
  bool running_;
};

TEST(LiveVoiceTest, CreationValuesDescribeNoListenModeAndEmptyLoadHistograms) {
  LiveVoice live(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  EXPECT_FALSE(live.state().listen_stop_requested->load());
  EXPECT_FALSE(hold(live.state().listen_thread_handle)->has_value());
  ASSERT_NE(live.state().voiced_load_histograms[0], live.state().voiced_load_histograms[1]);
  for (const auto& loads : live.state().voiced_load_histograms) {
    for (const audio::AtomicHistogram& histogram : loads->histograms) {
      EXPECT_EQ(histogram.upper_bounds().size(), 14u);
      for (const std::uint64_t count : histogram.snapshot().counts) EXPECT_EQ(count, 0u);
    }
  }
}

TEST(LiveVoiceTest, CreationValuesDescribeAnIdleEngine) {
  const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  LiveVoice live(clock, AudioRouting::create(clock), VoiceSwitching::create(), PipelineSettings::create());
  EXPECT_FALSE(live.state().audio_running->load());
  EXPECT_FALSE(live.state().audio_stop_requested->load());
  EXPECT_FALSE(hold(live.state().audio_thread_handle)->has_value());
  EXPECT_FALSE(live.state().session_playback_counters->capture_alive.load());
  EXPECT_EQ(live.state().auto_block_mode.load(), 1u);
  // The live slot's stereo settings, then a lab preview's.
  for (const bool previewing : {false, true}) {
    LiveVoice voice(clock, AudioRouting::create(clock), VoiceSwitching::create(), PipelineSettings::create(),
                    LiveParameterSlot::create(), std::make_shared<ActiveLibraryVoice>(),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<base::PoisonMutex<std::optional<std::string>>>(),
                    std::make_shared<PreviewStub>(previewing));
    EXPECT_EQ(voice.is_lab_preview_running(), previewing);
    const StereoSettings settings = voice.stereo_settings_in_force();
    EXPECT_EQ(settings.delay_ms, 15.0f);
    EXPECT_EQ(settings.width, 1.0f);
    EXPECT_FALSE(settings.enabled);
  }
  EXPECT_NE(live.state().live_effect_chain, live.state().alternate_effect_chain);
  EXPECT_TRUE(live.state().live_effect_chain->lock()->effects().empty());
  EXPECT_TRUE(live.state().alternate_effect_chain->lock()->effects().empty());
  EXPECT_TRUE(hold(*live.state().alternate_effect_preset_id)->empty());
  EXPECT_EQ(live.state().dsp_rate_watch, nullptr);
  EXPECT_FALSE(live.state().stereo_output.enabled->load());
  EXPECT_EQ(live.state().stereo_output.delay_tenths_ms->load(), 150u);
  EXPECT_EQ(live.state().stereo_output.width_percent->load(), 100u);
  EXPECT_EQ(live.state().monitor_route->status(), MonitorRouteStatus{});
  EXPECT_EQ(live.state().scene_state->catalogue.scenes.size(), 10u);
  EXPECT_EQ(live.state().scene_state->heartbeat.load(), 0u);
  EXPECT_TRUE(live.state().engine.monitor_drift_compensation->load());
  EXPECT_EQ(live.state().engine.jitter_mode->load(), 3u);
  EXPECT_FALSE(live.state().dsp_effects_enabled->load());
  EXPECT_TRUE(live.state().passthrough_active->load());
  EXPECT_FALSE(live.state().ai_processing_enabled->load());
  EXPECT_FALSE(*hold(*live.state().active_ai_model));
}

}  // namespace
}  // namespace kivo::app::live_voice_test
