// Cost of the input preprocessing chain per 10 ms frame (480 samples at 48 kHz) for each
// noise-suppression backend: the speech denoiser (speexdsp), WebRTC noise suppression, and no
// suppression (sanitise, level and silent decision only), with the high-pass filter on; and the
// speech denoiser with echo cancellation on, a 10 ms reference frame handed over before each frame.
//
// Counters: rt_fraction = CPU time per frame over the frame's 10 ms of audio (0.01 = 1 % of real
// time); x_off = time per frame over the time of the same chain without suppression, measured in
// the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kivo-audio/preprocessing.h"

namespace {

namespace audio = kivo::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = 480;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / kRate;

std::vector<float> seeded_noise(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  std::vector<float> out(n);
  for (float& x : out) x = dist(rng);
  return out;
}

// Nanoseconds per frame of the chain with `backend`, over `frames` frames.
double chain_ns(audio::NoiseSuppressionBackend backend, int frames) {
  auto log = audio::make_realtime_log(audio::kPreprocessingLogTarget, 64);
  audio::InputPreprocessor pre(std::move(log.sender));
  audio::PreprocessingSettings settings;
  settings.backend_code = static_cast<std::uint32_t>(backend);
  settings.high_pass = true;
  pre.sync_settings(settings);
  const std::vector<float> input = seeded_noise(kFrame);
  std::vector<float> block;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    block.assign(input.begin(), input.end());
    benchmark::DoNotOptimize(pre.process(block, kRate));
    benchmark::DoNotOptimize(block.data());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / frames;
}

void BM_PreprocessFrame(benchmark::State& state) {
  const auto backend = static_cast<audio::NoiseSuppressionBackend>(state.range(0));
  const bool echo_cancellation = state.range(1) != 0;
  const double baseline = chain_ns(audio::NoiseSuppressionBackend::Off, 2000);
  auto log = audio::make_realtime_log(audio::kPreprocessingLogTarget, 64);
  audio::InputPreprocessor pre(std::move(log.sender));
  audio::PreprocessingSettings settings;
  settings.backend_code = static_cast<std::uint32_t>(backend);
  settings.high_pass = true;
  settings.echo_cancellation = echo_cancellation;
  pre.sync_settings(settings);
  const std::vector<float> input = seeded_noise(kFrame);
  std::vector<float> block;
  block.reserve(kFrame * 2);
  double total_ns = 0.0;
  for (auto _ : state) {
    block.assign(input.begin(), input.end());
    if (echo_cancellation) pre.append_far_end(input);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(pre.process(block, kRate));
    benchmark::DoNotOptimize(block.data());
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  const double per_frame_ns = total_ns / static_cast<double>(state.iterations());
  state.counters["rt_fraction"] = per_frame_ns * 1e-9 / kFrameSeconds;
  state.counters["x_off"] = per_frame_ns / baseline;
  state.SetLabel(std::string(audio::debug_name(backend)) + (echo_cancellation ? " + echo cancellation" : ""));
}

BENCHMARK(BM_PreprocessFrame)
    ->Args({static_cast<int>(audio::NoiseSuppressionBackend::Rnnoise), 0})
    ->Args({static_cast<int>(audio::NoiseSuppressionBackend::WebRtc), 0})
    ->Args({static_cast<int>(audio::NoiseSuppressionBackend::Off), 0})
    ->Args({static_cast<int>(audio::NoiseSuppressionBackend::Rnnoise), 1});

}  // namespace
