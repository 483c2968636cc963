// What the live edit drain costs the audio thread per 480-frame block (10 ms at 48 kHz), against
// the block itself: a 10-effect chain's `process_in_place`. Baseline and drains run in the same
// program; the counters give each drain as a share of the block (x_block) and the block's
// real-time factor.
//   DrainEmpty     nothing queued: one atomic read
//   DrainEight     8 edits queued before each block (the push is outside the measured stretch,
//                  whose two clock reads are counted in)

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"
#include "kivo-dsp/param_descriptors.h"

namespace kivo::dsp::daze_edits_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;

EffectChain ten_effect_chain() {
  const std::vector<std::string> types{"noise_gate", "compressor", "equalizer", "gain",   "chorus",
                                       "tremolo",    "delay",      "reverb",    "gain",   "limiter"};
  EffectChain chain;
  for (std::size_t i = 0; i < types.size(); ++i) {
    chain.add_effect(std::make_unique<IdentifiedEffect>("e" + std::to_string(i), create_effect(types[i])));
  }
  chain.prepare(kRate);
  return chain;
}

std::vector<float> tone() {
  std::vector<float> block(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) block[i] = 0.25f * static_cast<float>((i % 48) < 24 ? 1 : -1);
  return block;
}

DazeEdit gain_edit(std::uint64_t chain_id, float value) {
  DazeEdit edit;
  edit.param_key = effect_param_descriptors("gain").front().key;
  edit.activation_id = chain_id;
  edit.value = value;
  edit.effect_type = *InlineStr96::from("gain");
  return edit;
}

double block_seconds() {
  static const double seconds = [] {
    EffectChain chain = ten_effect_chain();
    std::vector<float> block = tone();
    for (int i = 0; i < 200; ++i) chain.process_in_place(block, kRate);
    const auto start = Clock::now();
    constexpr int kBlocks = 2000;
    for (int i = 0; i < kBlocks; ++i) {
      block = tone();
      chain.process_in_place(block, kRate);
      benchmark::DoNotOptimize(block.data());
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kBlocks;
  }();
  return seconds;
}

void report(benchmark::State& state, double measured_seconds) {
  const double per = measured_seconds / static_cast<double>(state.iterations());
  state.counters["x_block"] = per / block_seconds();
  state.counters["block_rtf"] = block_seconds() / (static_cast<double>(kFrames) / kRate);
}

void BM_Block10Effects(benchmark::State& state) {
  EffectChain chain = ten_effect_chain();
  std::vector<float> block = tone();
  for (auto _ : state) {
    chain.process_in_place(block, kRate);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["block_rtf"] = block_seconds() / (static_cast<double>(kFrames) / kRate);
}
BENCHMARK(BM_Block10Effects);

void BM_DrainEmpty(benchmark::State& state) {
  EffectChain chain = ten_effect_chain();
  DazeEditChannel channel;
  for (auto _ : state) {
    channel.apply_pending(chain);
    benchmark::ClobberMemory();
  }
  // Google Benchmark's own per-iteration time: no clock read inside the loop.
  state.counters["x_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["block_rtf"] = block_seconds() / (static_cast<double>(kFrames) / kRate);
}
BENCHMARK(BM_DrainEmpty);

void BM_DrainEight(benchmark::State& state) {
  EffectChain chain = ten_effect_chain();
  DazeEditChannel channel;
  double measured = 0.0;
  float value = 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 8; ++i) channel.push(gain_edit(chain.id(), value - static_cast<float>(i)));
    value = value < -20.0f ? 0.0f : value - 0.5f;
    state.ResumeTiming();
    const auto start = Clock::now();
    channel.apply_pending(chain);
    measured += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::ClobberMemory();
  }
  report(state, measured);
}
BENCHMARK(BM_DrainEight);

}  // namespace
}  // namespace kivo::dsp::daze_edits_bench
