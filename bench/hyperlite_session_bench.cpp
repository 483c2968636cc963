// BM_MicToCable for the fast voice: mic-to-cable latency on the bench's private PulseAudio server
// through the live session (app/live/voice_session) started as the window starts it, first with the
// effects voice (empty live chain: the plain path), then with the generated F = 100 tone fast voice
// (speaker 1) in the fast-voice slot, as activation leaves it, in the same run. Tone bursts of
// 150 ms are played into "Kivo Test Mic" every 500 ms; a burst's onset is where the cable's
// recording first reaches 0.1 (the fast voice answers each voiced frame with its own 220 Hz tone).
//
// Counters: effects_ms and fast_voice_ms (medians over the bursts) and x_effects, their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "engine_bench_support.h"
#include "kivo_test_paths.h"
#include "support/signal_io.h"

namespace {

namespace app = kivo::app;
namespace audio = kivo::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBursts = 30;
constexpr std::size_t kSpacingFrames = kRate / 2;   // 500 ms
constexpr std::size_t kBurstFrames = kRate * 3 / 20;  // 150 ms
constexpr std::size_t kLeadFrames = 2 * kRate;

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer instance("hyperlite-bench");
  return instance;
}

app::LiveVoice& bench_live() {
  static app::LiveVoice live(kivo::base::real_clock(), app::AudioRouting::create(kivo::base::real_clock()), app::VoiceSwitching::create(), app::PipelineSettings::create());
  return live;
}

std::vector<float> burst_train() {
  std::vector<float> signal(kLeadFrames + kBursts * kSpacingFrames, 0.0f);
  for (std::size_t k = 0; k < kBursts; ++k) {
    for (std::size_t i = 0; i < kBurstFrames; ++i) {
      signal[kLeadFrames + k * kSpacingFrames + i] =
          0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    }
  }
  return signal;
}

std::optional<double> burst_latency_ms() {
  auto mic = server().device("Kivo Test Mic", false);
  auto cable = server().device("Monitor of Kivo Test Cable", true);
  if (!mic || !cable) return std::nullopt;
  auto recorder = audio::testing::SignalRecorder::start(*cable, 25 * kRate);
  if (!recorder) return std::nullopt;
  auto player = audio::testing::SignalPlayer::start(*mic, burst_train());
  if (!player) return std::nullopt;
  const auto deadline = Clock::now() + 40s;
  while (!player->finished() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  recorder->stop();
  std::size_t matched = 0;
  return kivo::bench::median_click_latency_ms(
      *player, *recorder,
      {.first_click_frame = kLeadFrames, .spacing_frames = kSpacingFrames, .clicks = kBursts, .onset_level = 0.1f,
       .rate = kRate},
      &matched);
}

std::optional<double> session_latency(app::LiveVoice& live, std::string& error) {
  if (auto started = app::start_audio_engine_thread(live, kivo::base::real_clock(), {}); !started) {
    error = started.error();
    return std::nullopt;
  }
  std::this_thread::sleep_for(1s);
  auto latency = burst_latency_ms();
  app::stop_voice_conversion(live, {});
  return latency;
}

void BM_MicToCable(benchmark::State& state) {
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  for (auto _ : state) {
    app::LiveVoice& live = bench_live();
    *kivo::app::hold(bench_live().state().routing->audio_host) = server().shared_host();
    {
      auto settings = kivo::app::hold(bench_live().state().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    bench_live().state().dsp_effects_enabled->store(false);
    bench_live().state().passthrough_active->store(true);
    std::string error;
    const auto effects = session_latency(live, error);

    auto voice = app::load_hyperlite_voice_runtime(std::filesystem::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100",
                                                   "tone", 1, 0);
    if (!voice) {
      state.SkipWithError(voice.error().c_str());
      return;
    }
    *live.state().fast_voice_slot->lock() = std::move(*voice);
    bench_live().state().fast_voice_active->store(true);
    bench_live().state().passthrough_active->store(false);
    bench_live().state().ai_processing_enabled->store(true);
    bench_live().state().live_parameters->set(&app::LiveParameters::block_samples, app::kFastVoiceBlockSamples);
    const auto fast = session_latency(live, error);
    bench_live().state().fast_voice_active->store(false);
    live.state().fast_voice_slot->lock()->reset();

    if (!effects || !fast) {
      state.SkipWithError(error.empty() ? "no burst came back on one of the paths" : error.c_str());
      return;
    }
    state.counters["effects_ms"] = *effects;
    state.counters["fast_voice_ms"] = *fast;
    state.counters["x_effects"] = *fast / *effects;
  }
}
BENCHMARK(BM_MicToCable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
