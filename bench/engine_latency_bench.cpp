// Mic-to-cable latency of the effects voice, measured from outside on a real sound server: the
// bench's own private one, started with scripts/pulse-test-daemon in a temporary folder. The
// argument "pipewire" picks the server: 0 PulseAudio, 1 PipeWire with pipewire-pulse; a run of
// the bench measures both, one after the other, each against its own server's loopback.
//
// BM_MicToCable: clicks are played into the null sink "Kivo Test Mic"; the engine, run by the
// passthrough loop's stand-in (tests/engine/support/passthrough_driver.h) with an empty live chain and no
// noise suppression, captures them from "Monitor of Kivo Test Mic" and plays them into "Kivo Test
// Cable". Beside it, the reference path: the server's own module-loopback from the same monitor
// source into "Kivo Test Headphones", a null sink of the same kind. Both sinks' monitors are
// recorded; a click's latency is the instant its onset was captured from a sink's monitor minus
// the instant it was heard at the mic sink (both on the device layer's CLOCK_MONOTONIC stream
// instants). Counters: engine_ms and loopback_ms (medians over the clicks) and their ratio, and
// floor_ms, the design's floor for the engine's path: one 10 ms capture frame, the effects path's
// 20 ms fill target and one loopback stage as measured here, with engine_ms / floor_ms.
// The effects path pushes no latency marker, so the primary output's LatencyRecorder stays empty
// there (engine_recorder_blocks shows it).
//
// BM_ConversionPathRecorder: the conversion path's own figures. Captured 10 ms frames are pushed
// through process_output_block with a marker whose capture instants are the moment the frame was
// read (the last capture) and 10 ms before it (the first), and the primary output's LatencyRecorder
// is read: its smoothed latency to the last, mid and first capture.
//
// Each runs once (a few seconds of real audio); the figures are printed as well.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "kivo-audio/output_block.h"
#include "kivo-audio/realtime_streams.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "platform/device_interface.h"

namespace {

namespace audio = kivo::audio;
namespace pa = kivo::platform::audio;
using audio::testing::Nanoseconds;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kClicks = 40;
constexpr std::size_t kClickSpacingFrames = kRate / 4;  // 250 ms
constexpr std::size_t kClickFrames = 48;                // 1 ms
constexpr float kClickLevel = 0.5f;
constexpr float kOnsetLevel = 0.1f;
constexpr std::size_t kLeadFrames = 2 * kRate;          // silence while the recorders come up
constexpr std::uint32_t kLoopbackLatencyMs = 20;        // module-loopback's latency_msec
constexpr double kCaptureFrameMs = 10.0;                 // the engine reads the mic in 10 ms frames
constexpr double kFillTargetMs = 20.0;                   // the effects path's playback fill target

// The server of the running benchmark: its "pipewire" argument picks PulseAudio (0) or PipeWire
// (1), each a private server of its own, started on first use and kept for the run.
const char* server_kind = "pulseaudio";

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer pulseaudio("latency-bench", "pulseaudio");
  static kivo::bench::PrivatePulseServer* pipewire = nullptr;
  if (std::string_view(server_kind) != "pipewire") return pulseaudio;
  if (pipewire == nullptr) {
    static kivo::bench::PrivatePulseServer instance("latency-bench", "pipewire");
    pipewire = &instance;
  }
  return *pipewire;
}

void choose_server(benchmark::State& state, int argument) {
  server_kind = state.range(argument) == 0 ? "pulseaudio" : "pipewire";
  state.SetLabel(server_kind);
}

std::vector<float> click_train() {
  std::vector<float> signal(kLeadFrames + kClicks * kClickSpacingFrames, 0.0f);
  for (std::size_t k = 0; k < kClicks; ++k) {
    std::fill_n(signal.begin() + static_cast<std::ptrdiff_t>(kLeadFrames + k * kClickSpacingFrames), kClickFrames,
                kClickLevel);
  }
  return signal;
}

// Median latency in milliseconds of the clicks whose onsets the recording shows within one click
// spacing after they were heard at the mic sink; none without any.
std::optional<double> median_latency_ms(const audio::testing::SignalPlayer& player,
                                        const audio::testing::SignalRecorder& recorder, std::size_t* matched) {
  return kivo::bench::median_click_latency_ms(player, recorder,
                                              {.first_click_frame = kLeadFrames,
                                               .spacing_frames = kClickSpacingFrames,
                                               .clicks = kClicks,
                                               .onset_level = kOnsetLevel,
                                               .rate = kRate},
                                              matched);
}

std::optional<pa::AudioDevice> device(const char* name, bool input) { return server().device(name, input); }

void BM_MicToCable(benchmark::State& state) {
  choose_server(state, 0);
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  auto mic = device("Kivo Test Mic", false);
  auto cable_monitor = device("Monitor of Kivo Test Cable", true);
  auto headphones_monitor = device("Monitor of Kivo Test Headphones", true);
  if (!mic || !cable_monitor || !headphones_monitor) {
    state.SkipWithError("the private server lacks the test sinks");
    return;
  }
  for (auto _ : state) {
    const std::string module =
        server().pactl("load-module module-loopback source=kivo_test_mic.monitor sink=kivo_test_headphones "
                       "latency_msec=" + std::to_string(kLoopbackLatencyMs));
    std::string error;
    auto driver = kivo::bench::start_mic_to_cable(server(), error);
    if (!driver) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::jthread loop([&driver](std::stop_token stop) { driver->run(stop); });
    std::this_thread::sleep_for(1s);  // the loopback and the engine settle before the clicks
    auto cable = audio::testing::SignalRecorder::start(*cable_monitor, 20 * kRate);
    auto reference = audio::testing::SignalRecorder::start(*headphones_monitor, 20 * kRate);
    auto player = audio::testing::SignalPlayer::start(*mic, click_train());
    if (!cable || !reference || !player) {
      state.SkipWithError("a recorder or the player could not start");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    loop.request_stop();
    loop.join();
    cable->stop();
    reference->stop();
    const std::uint64_t recorder_blocks = driver->state().primary_latency->measured_blocks.load();
    driver->stop();
    if (!module.empty()) server().pactl("unload-module " + module);

    std::size_t engine_clicks = 0;
    std::size_t loopback_clicks = 0;
    const auto engine_ms = median_latency_ms(*player, *cable, &engine_clicks);
    const auto loopback_ms = median_latency_ms(*player, *reference, &loopback_clicks);
    if (!engine_ms || !loopback_ms) {
      state.SkipWithError("no click came back on one of the paths");
      return;
    }
    state.counters["engine_ms"] = *engine_ms;
    state.counters["loopback_ms"] = *loopback_ms;
    state.counters["ratio"] = *engine_ms / *loopback_ms;
    const double floor_ms = kCaptureFrameMs + kFillTargetMs + *loopback_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["floor_ratio"] = *engine_ms / floor_ms;
    state.counters["engine_clicks"] = static_cast<double>(engine_clicks);
    state.counters["loopback_clicks"] = static_cast<double>(loopback_clicks);
    state.counters["engine_recorder_blocks"] = static_cast<double>(recorder_blocks);
    std::printf("mic -> cable through the engine: %.2f ms (%zu of %zu clicks)\n", *engine_ms, engine_clicks, kClicks);
    std::printf("mic -> headphones through module-loopback (latency_msec=%u): %.2f ms (%zu of %zu clicks)\n",
                kLoopbackLatencyMs, *loopback_ms, loopback_clicks, kClicks);
    std::printf("engine / loopback: %.2f; primary LatencyRecorder blocks on the effects path: %llu\n",
                *engine_ms / *loopback_ms, static_cast<unsigned long long>(recorder_blocks));
    std::printf("design floor (%.0f ms frame + %.0f ms fill target + loopback): %.2f ms; engine / floor: %.2f\n",
                kCaptureFrameMs, kFillTargetMs, floor_ms, *engine_ms / floor_ms);
  }
}
BENCHMARK(BM_MicToCable)->ArgNames({"pipewire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConversionPathRecorder(benchmark::State& state) {
  choose_server(state, 0);
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  const kivo::base::Clock& clock = kivo::base::real_clock();
  for (auto _ : state) {
    audio::RealtimeStateHandles handles;
    handles.host = server().shared_host();
    handles.clock = &clock;
    auto realtime = audio::build_realtime_state(std::move(handles));
    if (auto opened = audio::init(*realtime, "Monitor of Kivo Test Mic", "Kivo Test Cable"); !opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    if (auto started = audio::start_audio_streams(*realtime); !started) {
      state.SkipWithError(started.error().text().c_str());
      return;
    }
    std::vector<float> frame;
    std::size_t blocks = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto read = audio::read_capture_frame(*realtime, frame); !read || frame.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const pa::StreamInstant now = pa::StreamInstant::now();
      const Nanoseconds first_ns = audio::testing::to_nanoseconds(now) - 10'000'000;
      const pa::StreamInstant first{first_ns / 1'000'000'000, static_cast<std::uint32_t>(first_ns % 1'000'000'000)};
      audio::OutputBlockContext context;
      context.marker = audio::CapturePair{first, now};
      context.speech = true;
      if (auto pushed = audio::process_output_block(*realtime, frame, kRate, 0.01f, clock.now_monotonic(), context);
          !pushed) {
        state.SkipWithError(pushed.error().text().c_str());
        return;
      }
      ++blocks;
    }
    const auto [captured_callbacks, dropped_samples] = [&] {
      auto capture = realtime->capture.lock();
      if (!capture->has_value()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
      return std::pair{(*capture)->stats->callback_count.load(), (*capture)->stats->dropped_samples.load()};
    }();
    const audio::LatencyRecorder& recorder = *realtime->primary_latency;
    const double last_ms = static_cast<double>(recorder.smoothed_last_us.load()) / 1000.0;
    const double mid_ms = static_cast<double>(recorder.smoothed_mid_us.load()) / 1000.0;
    const double first_ms = static_cast<double>(recorder.smoothed_first_us.load()) / 1000.0;
    const std::uint64_t measured = recorder.measured_blocks.load();
    audio::drop_realtime_state(std::move(realtime));
    state.counters["to_last_ms"] = last_ms;
    state.counters["to_mid_ms"] = mid_ms;
    state.counters["to_first_ms"] = first_ms;
    state.counters["measured_blocks"] = static_cast<double>(measured);
    state.counters["pushed_blocks"] = static_cast<double>(blocks);
    state.counters["capture_callbacks"] = static_cast<double>(captured_callbacks);
    state.counters["capture_dropped"] = static_cast<double>(dropped_samples);
    std::printf("conversion path LatencyRecorder (cable): to last %.2f ms, to mid %.2f ms, to first %.2f ms over %llu "
                "measured of %zu pushed blocks\n",
                last_ms, mid_ms, first_ms, static_cast<unsigned long long>(measured), blocks);
  }
}
BENCHMARK(BM_ConversionPathRecorder)->ArgNames({"pipewire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
