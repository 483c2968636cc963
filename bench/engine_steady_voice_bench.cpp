// The effects voice over a long steady stretch on a real sound server (the bench's own private
// PulseAudio or PipeWire): does the engine keep the cable fed, and at what delay, against the server's own
// module-loopback over the same tone in the same run?
//
// A voice-like tone (140 Hz with two harmonics and a little noise, about -12 dBFS) with a click
// every 500 ms is played into the null sink "Kivo Test Mic". Two paths carry it from "Monitor of
// Kivo Test Mic": the engine, run by the passthrough loop's stand-in
// (tests/engine/support/passthrough_driver.h) with an empty live chain and no noise suppression, into
// "Kivo Test Cable"; and the server's module-loopback (latency_msec 20) into "Kivo Test
// Headphones", a null sink of the same kind. Both sinks' monitors and the mic's own monitor are
// recorded for the whole run and judged alike, after a start-up of 2 s:
//   silence_frames / silence_windows: frames in runs of at least 8 below 1e-4 (the tone never
//     rests that long; a path that had nothing to play leaves such runs), and the one-second
//     windows with any;
//   lost_samples / lost_windows: between two clicks the path's delay grows by the silence it
//     inserted and shrinks by the audio it dropped (a trim), so the silence minus the delay's
//     growth is audio that never came out; summed over the click intervals where it exceeds
//     16 samples, and the number of such intervals;
//   latency_ms: the median, lowest and highest delay of the clicks (played at the mic sink, heard
//     at the sink's monitor, on the stream instants).
// The mic's own monitor shows whether the player itself starved (its silence reaches both paths).
// The engine's own playback health of the cable adds: silence frames the output callback
// counted, samples it trimmed or shaved (and the windows with any), underruns and starved frames
// (silence while audio was due), and the playback queue (mean and most, sampled every 10 ms).
// The ratios are engine / loopback.
//
// It runs for 600 s; KIVO_BENCH_SECONDS sets another length (for example 30 for a quick check).
// The argument picks the loop: 0 the stand-in, 1 the live session's own loop
// (app/live/voice_session/audio_thread.h) on its own thread, with the same route and settings; the
// argument "pipewire" the server: 0 PulseAudio, 1 PipeWire with pipewire-pulse (each private).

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
#include <string_view>
#include <thread>
#include <vector>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_thread.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "platform/thread_priority.h"
#include "kivo-audio/output_block.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"

namespace {

namespace audio = kivo::audio;
using audio::testing::Nanoseconds;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kDefaultSeconds = 600.0;
constexpr auto kStartUp = 2s;
constexpr std::size_t kStartUpFrames = 2 * kRate;
constexpr std::size_t kTailSeconds = 4;                  // the signal outlasts the run by this much
constexpr std::size_t kClickSpacingFrames = kRate / 2;   // 500 ms: 70 periods of the tone
constexpr std::size_t kFirstClickFrame = 3 * kRate;      // after the start-up
constexpr std::size_t kClickFrames = 48;                 // 1 ms
constexpr float kClickLevel = 0.5f;                      // on top of the tone: peaks near 0.95
constexpr float kOnsetLevel = 0.7f;                      // above any peak of the tone alone
constexpr float kSilentLevel = 1e-4f;
constexpr std::size_t kSilentRunFrames = 8;  // the tone passes zero within one or two samples
constexpr std::int64_t kLostTolerance = 16;  // samples: a click onset moves by a sample or two
constexpr std::uint32_t kLoopbackLatencyMs = 20;

// The server of the running benchmark: its "pipewire" argument picks PulseAudio (0) or PipeWire
// (1), each a private server of its own, started on first use and kept for the run.
const char* server_kind = "pulseaudio";

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer pulseaudio("steady-voice-bench", "pulseaudio");
  static kivo::bench::PrivatePulseServer* pipewire = nullptr;
  if (std::string_view(server_kind) != "pipewire") return pulseaudio;
  if (pipewire == nullptr) {
    static kivo::bench::PrivatePulseServer instance("steady-voice-bench", "pipewire");
    pipewire = &instance;
  }
  return *pipewire;
}

void choose_server(benchmark::State& state, int argument) {
  server_kind = state.range(argument) == 0 ? "pulseaudio" : "pipewire";
  state.SetLabel(server_kind);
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

std::size_t clicks_in(std::size_t frames) {
  return frames > kFirstClickFrame ? (frames - kFirstClickFrame) / kClickSpacingFrames : 0;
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
  for (std::size_t k = 0; k < clicks_in(frames); ++k) {
    const std::size_t at = kFirstClickFrame + k * kClickSpacingFrames;
    for (std::size_t i = at; i < std::min(at + kClickFrames, frames); ++i) signal[i] += kClickLevel;
  }
  return signal;
}

// One path's figures, judged from the recording of its sink's monitor.
struct PathFigures {
  std::uint64_t silence_frames = 0;
  std::uint64_t silence_windows = 0;
  std::uint64_t lost_samples = 0;
  std::uint64_t lost_windows = 0;
  std::optional<double> latency_ms;
  double latency_min_ms = -1.0;
  double latency_max_ms = -1.0;
  std::size_t clicks_heard = 0;
};

PathFigures judge_path(const audio::testing::SignalPlayer& player, const audio::testing::SignalRecorder& recorder,
                       std::size_t clicks) {
  const std::vector<float> recording = recorder.samples();
  PathFigures figures;
  // Silent frames after the start-up, in runs long enough that the tone cannot make them:
  // `silent_before[i]` counts those in [0, i).
  std::vector<std::uint32_t> silent_before(recording.size() + 1, 0);
  std::vector<bool> window_silent(recording.size() / kRate + 1, false);
  std::uint32_t total = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < recording.size(); ++i) {
    const bool quiet = i >= kStartUpFrames && std::fabs(recording[i]) < kSilentLevel;
    run = quiet ? run + 1 : 0;
    if (run == kSilentRunFrames) {
      total += static_cast<std::uint32_t>(kSilentRunFrames);
    } else if (run > kSilentRunFrames) {
      ++total;
    }
    if (run >= kSilentRunFrames) window_silent[i / kRate] = true;
    silent_before[i + 1] = total;
  }
  figures.silence_frames = total;
  figures.silence_windows = static_cast<std::uint64_t>(std::count(window_silent.begin(), window_silent.end(), true));

  // Click onsets, and the audio each click interval lost.
  std::vector<std::size_t> onsets;
  for (std::size_t i = kStartUpFrames; i < recording.size(); ++i) {
    if (std::fabs(recording[i]) < kOnsetLevel) continue;
    onsets.push_back(i);
    i += kClickSpacingFrames / 2;
  }
  const auto spacing = static_cast<std::int64_t>(kClickSpacingFrames);
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    const auto heard = static_cast<std::int64_t>(onsets[k] - onsets[k - 1]);
    const std::int64_t intervals = (heard + spacing / 2) / spacing;
    if (intervals < 1) continue;
    const std::int64_t growth = heard - intervals * spacing;
    const std::int64_t silence = std::int64_t{silent_before[onsets[k]]} - silent_before[onsets[k - 1]];
    const std::int64_t lost = silence - growth;
    if (lost > kLostTolerance) {
      figures.lost_samples += static_cast<std::uint64_t>(lost);
      ++figures.lost_windows;
    }
  }

  // Latency of every click heard within one spacing after it was played.
  std::vector<double> latencies;
  const Nanoseconds spacing_ns = static_cast<Nanoseconds>(kClickSpacingFrames) * 1'000'000'000 / kRate;
  constexpr Nanoseconds kEarly = 5'000'000;  // instants of two streams may disagree by a little
  std::vector<Nanoseconds> heard_at;
  for (std::size_t i : onsets) {
    if (auto at = recorder.instant_of(i)) heard_at.push_back(*at);
  }
  for (std::size_t k = 0; k < clicks; ++k) {
    const auto played = player.instant_of(kFirstClickFrame + k * kClickSpacingFrames);
    if (!played) continue;
    const auto onset = std::find_if(heard_at.begin(), heard_at.end(),
                                    [&](Nanoseconds t) { return t >= *played - kEarly && t < *played + spacing_ns; });
    if (onset != heard_at.end()) latencies.push_back(static_cast<double>(*onset - *played) / 1e6);
  }
  figures.clicks_heard = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    figures.latency_ms = latencies[latencies.size() / 2];
    figures.latency_min_ms = latencies.front();
    figures.latency_max_ms = latencies.back();
  }
  return figures;
}

double ratio(double engine, double loopback) {
  if (loopback > 0.0) return engine / loopback;
  return engine > 0.0 ? INFINITY : 1.0;
}

void print_path(const char* name, const PathFigures& f, std::size_t clicks) {
  std::printf("  %-9s %8llu silence frames in %4llu windows, %8llu samples lost in %4llu click intervals, "
              "latency %.2f ms median (%.2f..%.2f, %zu of %zu clicks)\n",
              name, static_cast<unsigned long long>(f.silence_frames),
              static_cast<unsigned long long>(f.silence_windows), static_cast<unsigned long long>(f.lost_samples),
              static_cast<unsigned long long>(f.lost_windows), f.latency_ms.value_or(-1.0), f.latency_min_ms,
              f.latency_max_ms, f.clicks_heard, clicks);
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
  static kivo::app::LiveVoice live(kivo::base::real_clock(), kivo::app::AudioRouting::create(kivo::base::real_clock()), kivo::app::VoiceSwitching::create(), kivo::app::PipelineSettings::create());
  live.state().live_parameters->update([](kivo::app::LiveParameters& values) {
    values.noise_suppression = false;
    values.high_pass = false;
  });
  live.state().dsp_effects_enabled->store(false);
  kivo::app::SessionHandles handles = kivo::app::session_handles(live);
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
  choose_server(state, 1);
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  auto mic = server().device("Kivo Test Mic", false);
  auto mic_monitor = server().device("Monitor of Kivo Test Mic", true);
  auto cable_monitor = server().device("Monitor of Kivo Test Cable", true);
  auto headphones_monitor = server().device("Monitor of Kivo Test Headphones", true);
  if (!mic || !mic_monitor || !cable_monitor || !headphones_monitor) {
    state.SkipWithError("the private server lacks the test sinks");
    return;
  }
  const double seconds = run_seconds();
  const bool session = state.range(0) != 0;
  for (auto _ : state) {
    const std::string module =
        server().pactl("load-module module-loopback source=kivo_test_mic.monitor sink=kivo_test_headphones "
                       "latency_msec=" + std::to_string(kLoopbackLatencyMs));
    std::string error;
    auto driver = start_loop(session, error);
    if (!driver) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto frames = static_cast<std::size_t>((seconds + kTailSeconds) * kRate);
    const std::size_t recorded_frames = frames + kRate;
    auto player = audio::testing::SignalPlayer::start(*mic, steady_voice(frames));
    auto input = audio::testing::SignalRecorder::start(*mic_monitor, recorded_frames);
    auto cable = audio::testing::SignalRecorder::start(*cable_monitor, recorded_frames);
    auto loopback = audio::testing::SignalRecorder::start(*headphones_monitor, recorded_frames);
    if (!player || !input || !cable || !loopback) {
      state.SkipWithError("the player or a recorder could not start");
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
    // The recordings end while both paths still play the tone.
    input->stop();
    cable->stop();
    loopback->stop();
    loop.request_stop();
    loop.join();
    const audio::PlaybackHealthSnapshot last = primary_health(driver->state());
    driver->stop();
    if (!module.empty()) server().pactl("unload-module " + module);

    const std::size_t clicks = clicks_in(frames);
    const PathFigures engine = judge_path(*player, *cable, clicks);
    const PathFigures reference = judge_path(*player, *loopback, clicks);
    const PathFigures heard = judge_path(*player, *input, clicks);

    const double ms_per_sample = 1000.0 / kRate;
    const double queue_mean_ms = queue_reads > 0 ? queue_sum / static_cast<double>(queue_reads) * ms_per_sample : 0.0;
    state.counters["seconds"] = seconds;
    state.counters["silence_frames"] = static_cast<double>(engine.silence_frames);
    state.counters["silence_windows"] = static_cast<double>(engine.silence_windows);
    state.counters["lost_samples"] = static_cast<double>(engine.lost_samples);
    state.counters["lost_windows"] = static_cast<double>(engine.lost_windows);
    state.counters["loopback_silence_frames"] = static_cast<double>(reference.silence_frames);
    state.counters["loopback_silence_windows"] = static_cast<double>(reference.silence_windows);
    state.counters["loopback_lost_samples"] = static_cast<double>(reference.lost_samples);
    state.counters["loopback_lost_windows"] = static_cast<double>(reference.lost_windows);
    state.counters["input_silence_frames"] = static_cast<double>(heard.silence_frames);
    state.counters["silence_ratio"] =
        ratio(static_cast<double>(engine.silence_frames), static_cast<double>(reference.silence_frames));
    state.counters["lost_ratio"] =
        ratio(static_cast<double>(engine.lost_samples), static_cast<double>(reference.lost_samples));
    state.counters["mic_to_cable_ms"] = engine.latency_ms.value_or(-1.0);
    state.counters["loopback_ms"] = reference.latency_ms.value_or(-1.0);
    state.counters["callback_silence_frames"] =
        static_cast<double>(last.total_silence_frames - start.total_silence_frames);
    state.counters["callback_silence_windows"] = static_cast<double>(silence_windows);
    state.counters["trimmed_samples"] = static_cast<double>(last.drop_count - start.drop_count);
    state.counters["trim_windows"] = static_cast<double>(trim_windows);
    state.counters["underruns"] = static_cast<double>(last.underrun_count - start.underrun_count);
    state.counters["starved_frames"] = static_cast<double>(last.starved_frames - start.starved_frames);
    state.counters["queue_ms_mean"] = queue_mean_ms;
    state.counters["queue_ms_max"] = static_cast<double>(queue_max) * ms_per_sample;
    std::printf("%s: ", session ? "live session" : "stand-in");
    std::printf("%.0f s of a steady voice from the mic sink's monitor, judged at each sink's monitor:\n", seconds);
    print_path("engine", engine, clicks);
    print_path("loopback", reference, clicks);
    print_path("input", heard, clicks);
    std::printf("  engine / loopback: silence %.2f, lost %.2f, latency %.2f\n",
                ratio(static_cast<double>(engine.silence_frames), static_cast<double>(reference.silence_frames)),
                ratio(static_cast<double>(engine.lost_samples), static_cast<double>(reference.lost_samples)),
                engine.latency_ms && reference.latency_ms ? *engine.latency_ms / *reference.latency_ms : -1.0);
    std::printf("  the engine's cable output: %llu silence frames in %llu windows, %llu samples trimmed in %llu "
                "windows, %llu underruns (%llu starved frames); playback queue %.1f ms mean, %.1f ms most\n",
                static_cast<unsigned long long>(last.total_silence_frames - start.total_silence_frames),
                static_cast<unsigned long long>(silence_windows),
                static_cast<unsigned long long>(last.drop_count - start.drop_count),
                static_cast<unsigned long long>(trim_windows),
                static_cast<unsigned long long>(last.underrun_count - start.underrun_count),
                static_cast<unsigned long long>(last.starved_frames - start.starved_frames), queue_mean_ms,
                static_cast<double>(queue_max) * ms_per_sample);
  }
}
BENCHMARK(BM_SteadyVoiceMicToCable)->ArgNames({"session", "pipewire"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
