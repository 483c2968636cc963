// The effects voice's whole per-block path on the virtual host: one pass of the audio-passthrough
// loop (tests/engine/support/passthrough_driver.h) taking a 10 ms capture frame (480 samples at 48 kHz)
// through input preprocessing, a 10-effect live chain and the output step to the primary output,
// optionally with the headphone monitor active. Noise suppression (the speech denoiser, with the
// high-pass filter) on or off. The capture frame is always 10 ms: the loop reads no other size.
//
// Counters: rt_fraction = time per pass over the frame's 10 ms of audio (below 1 keeps up with
// real time); x_copy = time per pass over a plain copy of the frame, measured in the same run.
// The device side (delivering the frame, draining the outputs) runs between the timed passes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "effect_bench_support.h"
#include "kivo-base/clock.h"
#include "platform/virtual_audio_host.h"
#include "kivo-dsp/effect_factory.h"
#include "support/passthrough_driver.h"

namespace {

namespace audio = kivo::audio;
namespace pa = kivo::platform::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = 480;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / kRate;

// A voice-like chain of ten effects at their defaults.
constexpr const char* kChain[] = {"noise_gate", "compressor", "equalizer", "pitch_shift", "deesser",
                                  "chorus",     "delay",      "reverb",    "gain",        "limiter"};

std::shared_ptr<audio::ChainSlot> ten_effect_chain() {
  kivo::dsp::EffectChain chain;
  for (const char* type : kChain) {
    auto effect = kivo::dsp::create_effect(type);
    if (!effect) {
      std::fprintf(stderr, "unknown effect %s\n", type);
      std::abort();
    }
    chain.add_effect(std::move(effect));
  }
  return std::make_shared<audio::ChainSlot>(std::move(chain));
}

double copy_ns(const std::vector<float>& audio) {
  std::vector<float> to(kFrame);
  constexpr int kReps = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(to.data(), audio.data() + (i % 100) * kFrame, kFrame * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

void BM_EffectsBlockPass(benchmark::State& state) {
  const bool suppression = state.range(0) != 0;
  const bool monitor = state.range(1) != 0;
  pa::VirtualAudioHost host;
  const auto mic = host.add_device({.name = "Mic", .direction = pa::Direction::kCapture, .channels = 1});
  const auto cable = host.add_device({.name = "Cable", .direction = pa::Direction::kRender});
  const auto headphones = host.add_device({.name = "Headphones", .direction = pa::Direction::kRender});
  kivo::base::ManualClock clock;
  audio::testing::PassthroughDriver driver(
      {.input_device = "Mic", .output_device = "Cable", .noise_suppression = suppression ? 1u : 0u,
       .high_pass = suppression ? 1u : 0u, .monitor_opener = false},
      std::shared_ptr<pa::AudioHost>(&host, [](pa::AudioHost*) {}), clock, ten_effect_chain());
  if (auto started = driver.start(); !started) {
    state.SkipWithError(started.error().text().c_str());
    return;
  }
  if (monitor) {
    driver.request_monitor("Headphones");
    for (int i = 0; i < 100 && driver.monitor_route().phase != audio::testing::MonitorRoutePhase::kActive; ++i) {
      host.render<float>(headphones, kFrame, pa::StreamInstant{});
      clock.advance(5ms);
      driver.step();
    }
    if (driver.monitor_route().phase != audio::testing::MonitorRoutePhase::kActive) {
      state.SkipWithError("the monitor did not come up");
      return;
    }
  }

  const std::vector<float> audio = kivo::bench::voice_like_audio();
  const double baseline_ns = copy_ns(audio);
  std::size_t offset = 0;
  double total_ns = 0.0;
  for (auto _ : state) {
    host.capture<float>(mic, std::span<const float>(audio).subspan(offset, kFrame), pa::StreamInstant{});
    offset = (offset + kFrame) % audio.size();
    const auto start = Clock::now();
    const audio::testing::PassOutcome outcome = driver.step();
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(outcome.block_written);
    host.render<float>(cable, kFrame, pa::StreamInstant{});
    if (monitor) host.render<float>(headphones, kFrame, pa::StreamInstant{});
  }
  const double per_pass_ns = total_ns / static_cast<double>(state.iterations());
  state.counters["rt_fraction"] = per_pass_ns / (kFrameSeconds * 1e9);
  state.counters["x_copy"] = per_pass_ns / baseline_ns;
  driver.stop();
}

BENCHMARK(BM_EffectsBlockPass)
    ->ArgNames({"suppression", "monitor"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

}  // namespace
