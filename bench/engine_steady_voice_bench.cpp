// The effects voice over a long steady stretch on a real PulseAudio server (the bench's own
// private one): does the engine keep the cable fed, and at what delay?
//
// A voice-like tone (140 Hz with two harmonics and a little noise, about -12 dBFS) is played into
// the null sink "Kivo Test Mic"; the engine, run by the passthrough loop's stand-in
// (tests/support/passthrough_driver.h) with an empty live chain and no noise suppression,
// captures it from "Monitor of Kivo Test Mic" and plays it into "Kivo Test Cable". After a start-up
// of 2 s the primary output's playback health is read once a second and its queue every 10 ms.
//
// Counters (all after start-up): silence_frames (frames the output callback found no audio for),
// silence_windows (one-second windows with any), trimmed_samples and trim_windows (the callback's
// latency trims and shaves), underruns and starved_frames (silence while audio was due),
// queue_ms_mean and queue_ms_max (the playback queue, the delay the engine adds before the
// device), and mic_to_cable_ms, the median latency of clicks laid over the tone during the first
// seconds, recorded from the cable's monitor. The goal is no silence and no trim after start-up.
//
// It runs for 600 s; KIVO_BENCH_SECONDS sets another length (for example 30 for a quick check).
// The argument picks the loop: 0 the stand-in, 1 the live session's own loop
// (app/voice_session/audio_thread.h) on its own thread, with the same route and settings.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/state/app_state.h"
#include "app/voice_session/audio_thread.h"
#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "platform/thread_priority.h"
#include "rvc-audio/output_block.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"

namespace {

namespace audio = kivo::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kDefaultSeconds = 600.0;
constexpr auto kStartUp = 2s;
constexpr std::size_t kClicks = 16;
constexpr std::size_t kClickSpacingFrames = kRate / 2;  // 500 ms
constexpr std::size_t kFirstClickFrame = 3 * kRate;      // after the start-up
constexpr std::size_t kClickFrames = 48;                 // 1 ms
constexpr float kClickLevel = 0.5f;                      // on top of the tone: peaks near 0.95
constexpr float kOnsetLevel = 0.7f;                      // above any peak of the tone alone

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer instance("steady-voice-bench");
  return instance;
}

double run_seconds() {
  if (const char* text = std::getenv("KIVO_BENCH_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && std::isfinite(seconds) && seconds >= 5.0) return seconds;
    std::fprintf(stderr, "KIVO_BENCH_SECONDS=%s is not a length of at least 5 s; running %.0f s\n", text,
                 kDefaultSeconds);
  }
  return kDefaultSeconds;
}

// The tone for `frames` frames with the clicks laid over it.
std::vector<float> steady_voice(std::size_t frames) {
  std::vector<float> signal(frames);
  std::uint32_t noise = 1;
  for (std::size_t n = 0; n < frames; ++n) {
    const double phase = 2.0 * std::numbers::pi * 140.0 * static_cast<double>(n % kRate) / kRate;
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 8) / static_cast<double>(1u << 24) - 0.5) * 0.02;
    signal[n] = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(2.0 * phase) + 0.05 * std::sin(3.0 * phase) +
                                   hiss);
  }
  for (std::size_t k = 0; k < kClicks; ++k) {
    const std::size_t at = kFirstClickFrame + k * kClickSpacingFrames;
    for (std::size_t i = at; i < std::min(at + kClickFrames, frames); ++i) signal[i] += kClickLevel;
  }
  return signal;
}

audio::PlaybackHealthSnapshot primary_health(audio::RealtimeState& state) {
  return snapshot_playback_health(state).first.value_or(audio::PlaybackHealthSnapshot{});
}

// The loop that carries the voice: the stand-in or the session's, started on the test sinks.
class VoiceLoop {
 public:
  virtual ~VoiceLoop() = default;
  virtual audio::RealtimeState& state() = 0;
  virtual void run(std::stop_token stop) = 0;
  virtual void stop() = 0;
};

class StandInLoop final : public VoiceLoop {
 public:
  explicit StandInLoop(std::unique_ptr<audio::testing::PassthroughDriver> driver) : driver_(std::move(driver)) {}
  audio::RealtimeState& state() override { return driver_->state(); }
  void run(std::stop_token stop) override { driver_->run(stop); }
  void stop() override { driver_->stop(); }

 private:
  std::unique_ptr<audio::testing::PassthroughDriver> driver_;
};

class SessionLoop final : public VoiceLoop {
 public:
  SessionLoop(kivo::app::SessionHandles handles, kivo::app::SessionSettings settings)
      : session_(std::move(handles), std::move(settings), {}, kivo::base::real_clock(), source_.get_token()) {}
  std::optional<std::string> open() {
    auto opened = session_.open();
    if (!opened) return opened.error();
    session_.start_helpers();
    return std::nullopt;
  }
  audio::RealtimeState& state() override { return *session_.state(); }
  // Raised scheduling, as the session's audio thread has.
  void run(std::stop_token stop) override {
    kivo::platform::ProAudioPriority priority = kivo::platform::enable_pro_audio_priority();
    while (!stop.stop_requested()) {
      if (session_.iterate()) break;
    }
    kivo::platform::revert_pro_audio_priority(priority);
  }
  void stop() override {
    source_.request_stop();
    session_.teardown(kivo::app::LoopEnd::kStopRequested);
  }

 private:
  std::stop_source source_;
  kivo::app::AudioSession session_;
};

std::unique_ptr<VoiceLoop> start_loop(bool session, std::string& error) {
  if (!session) {
    auto driver = kivo::bench::start_mic_to_cable(server(), error);
    if (!driver) return nullptr;
    return std::make_unique<StandInLoop>(std::move(driver));
  }
  static const std::shared_ptr<kivo::app::AppState> app_state = kivo::app::AppState::create(kivo::base::real_clock());
  app_state->preprocessing.neural_denoise->store(false);
  app_state->preprocessing.high_pass->store(false);
  app_state->dsp_effects_enabled->store(false);
  kivo::app::SessionHandles handles = kivo::app::session_handles(*app_state);
  handles.host = server().shared_host();
  handles.audio_running->store(true);
  auto loop = std::make_unique<SessionLoop>(
      std::move(handles), kivo::app::SessionSettings{.input_device = "Monitor of Kivo Test Mic",
                                                     .output_device = "Kivo Test Cable",
                                                     .virtual_cable_provider = "linux_kivo_daze_sink",
                                                     .virtual_cable_output_id = std::nullopt,
                                                     .block_size = 6144,
                                                     .extra_samples = 4096,
                                                     .crossfade_size = 4096});
  if (auto failed = loop->open()) {
    error = *failed;
    return nullptr;
  }
  return loop;
}

void BM_SteadyVoiceMicToCable(benchmark::State& state) {
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  auto mic = server().device("Kivo Test Mic", false);
  auto cable_monitor = server().device("Monitor of Kivo Test Cable", true);
  if (!mic || !cable_monitor) {
    state.SkipWithError("the private server lacks the test sinks");
    return;
  }
  const double seconds = run_seconds();
  const bool session = state.range(0) != 0;
  for (auto _ : state) {
    std::string error;
    auto driver = start_loop(session, error);
    if (!driver) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto frames = static_cast<std::size_t>((seconds + 1.0) * kRate);
    auto player = audio::testing::SignalPlayer::start(*mic, steady_voice(frames));
    auto cable = audio::testing::SignalRecorder::start(*cable_monitor, kFirstClickFrame + (kClicks + 2) * kClickSpacingFrames);
    if (!player || !cable) {
      state.SkipWithError("the player or the recorder could not start");
      return;
    }
    std::jthread loop([&driver](std::stop_token stop) { driver->run(stop); });
    std::this_thread::sleep_for(kStartUp);

    const audio::PlaybackHealthSnapshot start = primary_health(driver->state());
    audio::PlaybackHealthSnapshot previous = start;
    std::uint64_t silence_windows = 0;
    std::uint64_t trim_windows = 0;
    double queue_sum = 0.0;
    std::uint64_t queue_max = 0;
    std::uint64_t queue_reads = 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    auto next_window = begin + 1s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      if (auto primary = driver->state().primary_output.lock(); primary->has_value()) {
        const std::uint64_t queued = (*primary)->cells.health->last_buffered_samples.load();
        queue_sum += static_cast<double>(queued);
        queue_max = std::max(queue_max, queued);
        ++queue_reads;
      }
      if (std::chrono::steady_clock::now() < next_window) continue;
      next_window += 1s;
      const audio::PlaybackHealthSnapshot now = primary_health(driver->state());
      if (now.total_silence_frames > previous.total_silence_frames) ++silence_windows;
      if (now.drop_count > previous.drop_count) ++trim_windows;
      previous = now;
    }
    loop.request_stop();
    loop.join();
    cable->stop();
    const audio::PlaybackHealthSnapshot last = primary_health(driver->state());
    driver->stop();

    std::size_t matched = 0;
    const auto latency_ms = kivo::bench::median_click_latency_ms(*player, *cable,
                                                                 {.first_click_frame = kFirstClickFrame,
                                                                  .spacing_frames = kClickSpacingFrames,
                                                                  .clicks = kClicks,
                                                                  .onset_level = kOnsetLevel,
                                                                  .rate = kRate},
                                                                 &matched);
    const double ms_per_sample = 1000.0 / kRate;
    const double queue_mean_ms = queue_reads > 0 ? queue_sum / static_cast<double>(queue_reads) * ms_per_sample : 0.0;
    state.counters["seconds"] = seconds;
    state.counters["silence_frames"] = static_cast<double>(last.total_silence_frames - start.total_silence_frames);
    state.counters["silence_windows"] = static_cast<double>(silence_windows);
    state.counters["trimmed_samples"] = static_cast<double>(last.drop_count - start.drop_count);
    state.counters["trim_windows"] = static_cast<double>(trim_windows);
    state.counters["underruns"] = static_cast<double>(last.underrun_count - start.underrun_count);
    state.counters["starved_frames"] = static_cast<double>(last.starved_frames - start.starved_frames);
    state.counters["queue_ms_mean"] = queue_mean_ms;
    state.counters["queue_ms_max"] = static_cast<double>(queue_max) * ms_per_sample;
    state.counters["mic_to_cable_ms"] = latency_ms.value_or(-1.0);
    std::printf("%s: ", session ? "live session" : "stand-in");
    std::printf("%.0f s of a steady voice, mic -> cable: %llu silence frames in %llu one-second windows, %llu samples "
                "trimmed in %llu windows, %llu underruns (%llu starved frames); playback queue %.1f ms mean, "
                "%.1f ms most; mic -> cable %.2f ms (%zu of %zu clicks)\n",
                seconds, static_cast<unsigned long long>(last.total_silence_frames - start.total_silence_frames),
                static_cast<unsigned long long>(silence_windows),
                static_cast<unsigned long long>(last.drop_count - start.drop_count),
                static_cast<unsigned long long>(trim_windows),
                static_cast<unsigned long long>(last.underrun_count - start.underrun_count),
                static_cast<unsigned long long>(last.starved_frames - start.starved_frames), queue_mean_ms,
                static_cast<double>(queue_max) * ms_per_sample, latency_ms.value_or(-1.0), matched, kClicks);
  }
}
BENCHMARK(BM_SteadyVoiceMicToCable)->ArgNames({"session"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
