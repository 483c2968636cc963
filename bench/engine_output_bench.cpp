// Cost of the output stage and of both resamplers on 48 kHz blocks of 128, 480 (10 ms) and 960
// frames.
//
// Counters: rt_fraction = CPU seconds per second of audio handled (below 1 keeps up with real
// time); x_copy = time per block over the time of a plain copy of the same block, in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "kivo-audio/output_stage.h"
#include "kivo-audio/resample.h"

namespace {

namespace audio = kivo::audio;
using Clock = std::chrono::steady_clock;

// Each benchmark prepares seeded noise and one processing object, then hands run a closure that
// processes a single block. run first measures the plain copy for the same frame count, then times
// the closure once per iteration and sets both counters. The processing objects outlive the
// iterations, so their construction is not timed and any state they hold carries over from block
// to block.
constexpr std::uint32_t kRate = 48000;

// The fixed seed makes every call with the same length return identical samples, so runs are
// comparable and the mid and side blocks of BM_OutputStage are equal.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

double copy_ns(std::size_t frames) {
  const auto from = noise(frames);
  std::vector<float> to(frames);
  constexpr int kReps = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(to.data(), from.data(), frames * sizeof(float));
    // This and the clobber below keep the compiler from dropping copies whose result is never
    // read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

template <class Step>
void run(benchmark::State& state, std::size_t frames, Step step) {
  const double baseline = copy_ns(frames);
  double total_ns = 0.0;
  for (auto _ : state) {
    // The clock is read inside the loop, so its own small cost is part of each step's time and
    // weighs most on the shortest blocks.
    const auto start = Clock::now();
    step();
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  // Duration of the input block at kRate, whatever rate a resampler produces: 480 frames last
  // 10,000,000 ns, so a step of 100,000 ns gives an rt_fraction of 0.01.
  const double audio_ns = static_cast<double>(frames) / kRate * 1e9;
  state.counters["rt_fraction"] = total_ns / iterations / audio_ns;
  state.counters["x_copy"] = total_ns / iterations / baseline;
}

void BM_OutputStage(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const bool limiter = state.range(1) != 0;
  const auto mid = noise(frames);
  const auto side = noise(frames);
  audio::OutputStage stage(kRate);
  std::atomic<std::uint32_t> rms{0};
  std::atomic<std::uint32_t> peak{0};
  std::atomic<bool> clipped{false};
  const audio::OutputMeterCells meters{rms, peak, clipped};
  run(state, frames, [&] {
    stage.process_block(kRate, limiter, 120, mid, std::span<const float>(side), meters);
    benchmark::DoNotOptimize(stage.mid_block().data());
  });
}

void BM_BlockResampler(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto to_rate = static_cast<std::uint32_t>(state.range(1));
  const auto in = noise(frames);
  audio::BlockResampler slot;
  std::vector<float> out;
  // Reserved before timing; 960 frames at 44100 Hz come to about 882 samples, well within this
  // capacity.
  out.reserve(8192);
  run(state, frames, [&] {
    (void)audio::resample_block(slot, in, kRate, to_rate, out);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_VariableRatioResampler(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto to_rate = static_cast<std::uint32_t>(state.range(1));
  const auto in = noise(frames);
  audio::VariableRatioResampler slot(1.001, 1.0);
  std::vector<float> out;
  out.reserve(8192);
  bool up = false;
  run(state, frames, [&] {
    // The factor alternates between 0.9996 and 1.0004, so every timed block includes a drift
    // change.
    slot.apply_drift_factor(up ? 1.0004f : 0.9996f);
    up = !up;
    (void)audio::resample_variable_block(slot, in, kRate, to_rate, out);
    benchmark::DoNotOptimize(out.data());
  });
}

BENCHMARK(BM_OutputStage)->ArgsProduct({{128, 480, 960}, {0, 1}});
// 16000 Hz is an exact 3:1 reduction, while 44100 Hz needs 147:160.
BENCHMARK(BM_BlockResampler)->ArgsProduct({{128, 480, 960}, {16000, 44100}});
BENCHMARK(BM_VariableRatioResampler)->ArgsProduct({{128, 480, 960}, {16000, 44100}});

}  // namespace
