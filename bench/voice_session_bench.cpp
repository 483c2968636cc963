// One iteration of the live session's block loop (app/voice_session/audio_thread.h) on the virtual
// host: a 10 ms capture chunk (480 samples at 48 kHz) through the housekeeping, input
// preprocessing, a 10-effect live chain and the output step to the primary output, beside one pass
// of the engine's stand-in loop (rvc-audio's PassthroughDriver) over the same chain and audio,
// measured in the same run.
//
// Counters: rt_fraction = time per session iteration over the chunk's 10 ms of audio (below 1 keeps
// up with real time); x_driver = time per session iteration over time per stand-in pass.
// The device side (delivering the chunk, draining the cable) runs between the timed calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "app/state/app_state.h"
#include "app/voice_session/audio_thread.h"
#include "effect_bench_support.h"
#include "kivo-base/clock.h"
#include "platform/virtual_audio_host.h"
#include "rvc-dsp/effect_factory.h"
#include "support/passthrough_driver.h"

namespace {

namespace app = kivo::app;
namespace audio = kivo::audio;
namespace pa = kivo::platform::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = 480;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / kRate;
constexpr const char* kChain[] = {"noise_gate", "compressor", "equalizer", "pitch_shift", "deesser",
                                  "chorus",     "delay",      "reverb",    "gain",        "limiter"};

kivo::dsp::EffectChain ten_effect_chain() {
  kivo::dsp::EffectChain chain;
  for (const char* type : kChain) {
    auto effect = kivo::dsp::create_effect(type);
    if (!effect) {
      std::fprintf(stderr, "unknown effect %s\n", type);
      std::abort();
    }
    chain.add_effect(std::move(effect));
  }
  chain.prepare(kRate);
  return chain;
}

kivo::base::ManualClock& bench_clock() {
  static kivo::base::ManualClock clock;
  return clock;
}

app::AppState& bench_state() {
  static const std::shared_ptr<app::AppState> state = app::AppState::create(bench_clock());
  return *state;
}

struct Rig {
  pa::VirtualAudioHost host;
  pa::VirtualAudioHost::DeviceId mic = host.add_device({.name = "Mic", .direction = pa::Direction::kCapture, .channels = 1});
  pa::VirtualAudioHost::DeviceId cable = host.add_device({.name = "Cable", .direction = pa::Direction::kRender});
  std::shared_ptr<pa::AudioHost> shared() { return {&host, [](pa::AudioHost*) {}}; }
};

template <class Step>
double time_passes(benchmark::State* state, Rig& rig, const std::vector<float>& audio, std::size_t passes, Step step) {
  std::size_t offset = 0;
  double total_ns = 0.0;
  std::size_t done = 0;
  const auto one = [&] {
    rig.host.capture<float>(rig.mic, std::span<const float>(audio).subspan(offset, kFrame), pa::StreamInstant{});
    offset = (offset + kFrame) % audio.size();
    const auto start = Clock::now();
    step();
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    rig.host.render<float>(rig.cable, kFrame, pa::StreamInstant{});
    ++done;
  };
  if (state != nullptr) {
    for (auto _ : *state) one();
  } else {
    for (std::size_t i = 0; i < passes; ++i) one();
  }
  return total_ns / static_cast<double>(done);
}

void BM_SessionIteration(benchmark::State& state) {
  const bool suppression = state.range(0) != 0;
  const std::vector<float> audio = kivo::bench::voice_like_audio();

  // The stand-in, first, over its own devices.
  double driver_ns = 0.0;
  {
    Rig rig;
    auto slot = std::make_shared<audio::ChainSlot>(ten_effect_chain());
    audio::testing::PassthroughDriver driver(
        {.input_device = "Mic", .output_device = "Cable", .noise_suppression = suppression ? 1u : 0u,
         .high_pass = suppression ? 1u : 0u, .monitor_opener = false},
        rig.shared(), bench_clock(), slot);
    if (auto started = driver.start(); !started) {
      state.SkipWithError(started.error().text().c_str());
      return;
    }
    driver_ns = time_passes(nullptr, rig, audio, 2000, [&] { benchmark::DoNotOptimize(driver.step().block_written); });
    driver.stop();
  }

  Rig rig;
  app::AppState& shared = bench_state();
  *shared.live_effect_chain->lock() = ten_effect_chain();
  shared.dsp_effects_enabled->store(true);
  shared.preprocessing.neural_denoise->store(suppression);
  shared.preprocessing.high_pass->store(suppression);
  app::SessionHandles handles = app::session_handles(shared);
  handles.host = rig.shared();
  app::AudioSession session(std::move(handles),
                            {.input_device = "Mic", .output_device = "Cable",
                             .virtual_cable_provider = "linux_kivo_daze_sink", .virtual_cable_output_id = {},
                             .block_size = 6144,
                             .extra_samples = 4096, .crossfade_size = 4096},
                            {}, bench_clock(), std::stop_token{});
  if (auto opened = session.open(); !opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  const double session_ns = time_passes(&state, rig, audio, 0, [&] { benchmark::DoNotOptimize(session.iterate()); });
  state.counters["rt_fraction"] = session_ns / (kFrameSeconds * 1e9);
  state.counters["x_driver"] = session_ns / driver_ns;
  session.teardown(app::LoopEnd::kStopRequested);
}

BENCHMARK(BM_SessionIteration)->ArgNames({"suppression"})->Arg(0)->Arg(1);

}  // namespace
