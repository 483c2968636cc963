// The effects voice's stream across its changes, heard on the cable of the private PulseAudio
// server of scripts/pulse-test-daemon: a 440 Hz tone at 0.3 is played into "Kivo Test Mic" and
// "Kivo Test Cable" is recorded from outside the session while the session starts, a preset is
// applied, the voice is paused and resumed. The voice is a 0 dB gain, so every one of them must
// leave the tone whole: period by period, no hole, no cut, no period off by more than 2 %. Real
// time and real devices. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/live/voice_controls/control_context.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_session/audio_session.h"
#include "app/state/state/app_state.h"
#include "app/tests/control_test_support.h"
#include "app/tests/voice_session_test_support.h"
#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"
#include "rvc-dsp/effect_factory.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::stream_continuity_pulse_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kToneHz = 440.0;

// Where the tone on the cable is broken within `samples[from, from + length)`, after its first
// sound there: the ends of runs of 8 samples below 1e-4 (a 440 Hz tone at 0.3 never rests that
// long) and the upward zero crossings whose period is more than 2 % off the tone's, as
// "<kind> at <ms>" texts.
std::vector<std::string> breaks_in(const std::vector<float>& samples, std::size_t from, std::size_t length) {
  std::vector<std::string> breaks;
  const std::size_t end = std::min(samples.size(), from + length);
  std::size_t first = from;
  while (first < end && std::fabs(samples[first]) < 1e-4f) ++first;
  const auto ms = [&](std::size_t i) { return static_cast<double>(i - from) * 1000.0 / kRate; };
  std::size_t quiet = 0;
  for (std::size_t i = first; i < end; ++i) {
    quiet = std::fabs(samples[i]) < 1e-4f ? quiet + 1 : 0;
    if (quiet == 8) breaks.push_back(fmt::format("hole at {:.1f} ms", ms(i)));
  }
  const double period = kRate / kToneHz;
  std::optional<double> last;
  for (std::size_t i = first + 1; i < end; ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (last && std::fabs(at - *last - period) > 0.02 * period) {
        breaks.push_back(fmt::format("period of {:.1f} samples at {:.1f} ms", at - *last, ms(i)));
      }
      last = at;
    }
  }
  return breaks;
}

dsp::EffectChain unity_chain() {
  dsp::EffectChain chain;
  auto gain = dsp::create_effect("gain");
  EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", 0.0}}));
  chain.add_effect(std::move(gain));
  chain.prepare(kRate);
  return chain;
}

class StreamContinuityPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    auto mic = audio::find_audio_device(*pulse_, "Kivo Test Mic", false);
    auto cable = audio::find_audio_device(*pulse_, "Monitor of Kivo Test Cable", true);
    if (!mic || !cable) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    // A process makes one AppState; ctest runs each suite of this program in a process of its own.
    static const std::shared_ptr<AppState> state = AppState::create(base::real_clock());
    state_ = state;
    *hold(state_->audio_host) = std::shared_ptr<pa::AudioHost>(std::move(pulse_));
    {
      auto settings = hold(state_->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    state_->preprocessing.neural_denoise->store(false);
    state_->preprocessing.high_pass->store(false);
    *state_->live_effect_chain->lock() = unity_chain();
    state_->dsp_effects_enabled->store(true);
    state_->passthrough_active->store(false);
    auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(kToneHz, 0.3f, 60 * kRate, kRate));
    ASSERT_TRUE(player) << player.error();
    player_.emplace(std::move(*player));
    auto recorder = audio::testing::SignalRecorder::start(*cable, 60 * kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_.emplace(std::move(*recorder));
  }

  void TearDown() override {
    if (state_) stop_voice_conversion(*state_, {});
    EXPECT_TRUE(testing::session_helpers_ended());
    recorder_.reset();
    player_.reset();
  }

  std::unique_ptr<pa::AudioHost> pulse_;
  std::shared_ptr<AppState> state_;
  control_testing::TempDataFolder folder_;
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> recorder_;
};

TEST_F(StreamContinuityPulseTest, TheToneStaysWholeAcrossAStartAPresetPauseAndResume) {
  const ControlContext control{state_, folder_.paths(), {}, nullptr};
  const struct {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"start",
       [&] {
         auto started = start_audio_engine_thread(*state_, {});
         ASSERT_TRUE(started) << started.error();
       }},
      {"preset", [&] { *state_->live_effect_chain->lock() = unity_chain(); }},
      {"pause", [&] { ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOn)); }},
      {"resume", [&] { ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOff)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t from = recorder_->recorded_frames();
    step.change();
    // The cable's monitor records only while the cable plays, and reaches the change a little
    // after it happened: what it recorded from the moment of the change on, at least a second and
    // at most one and a half, holds the change and what follows it.
    std::this_thread::sleep_for(3000ms);
    const std::vector<float> samples = recorder_->samples();
    ASSERT_GE(samples.size(), from + kRate) << "the cable was not recorded for a second";
    const std::size_t length = std::min<std::size_t>(samples.size() - from, 3 * kRate / 2);
    EXPECT_EQ(breaks_in(samples, from, length), std::vector<std::string>{});
    // The tone is there at all: a second that is all silence breaks nothing.
    const auto heard = audio::testing::measure_whole_cycles(samples, from + length - kRate / 2, kRate / 2, kRate);
    EXPECT_NEAR(heard.frequency_hz, kToneHz, 2.0);
  }
}

}  // namespace
}  // namespace kivo::app::stream_continuity_pulse_test
