#pragma once
// What the per-effect benchmarks share: a case table entry, one second of generated voice-like
// audio at 48 kHz, and the timing loop that runs an effect over it in fixed blocks beside a plain
// block copy of the same audio (the baseline).
//
// Counters: realtime_fraction = effect time / audio time (the share of one core the effect needs in
// real time), copy_ratio = effect time / copy time. Ratios, not absolute times, compare across
// machines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::bench {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kAudioSamples = kRate;  // one second per iteration
inline constexpr double kAudioSeconds = 1.0;

struct EffectBenchCase {
  const char* name;
  std::function<std::unique_ptr<dsp::Effect>()> make;
  base::json::Value params;
};

template <class T>
std::function<std::unique_ptr<dsp::Effect>()> maker() {
  return [] { return std::make_unique<T>(); };
}

// A voice-like tone at `f0` Hz with its second and third harmonics and a little seeded noise.
inline std::vector<float> voice_like_audio(double f0 = 140.0, std::size_t samples = kAudioSamples) {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> out(samples);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    out[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * f0 * t) +
                                0.1 * std::sin(2.0 * std::numbers::pi * 2.0 * f0 * t) +
                                0.05 * std::sin(2.0 * std::numbers::pi * 3.0 * f0 * t)) +
             noise(generator);
  }
  return out;
}

// Runs `process` (called with a std::span<float> block, processed in place) over `audio` in blocks
// of `block_samples` every iteration, timing it beside a plain copy of the same blocks, and sets
// the realtime_fraction and copy_ratio counters (`audio` lasting kAudioSeconds).
template <class Process>
void time_block_processing(benchmark::State& state, const std::vector<float>& audio, std::size_t block_samples,
                           Process&& process) {
  using Clock = std::chrono::steady_clock;
  std::vector<float> block(block_samples);
  std::vector<float> copy(block_samples);
  Clock::duration process_time{};
  Clock::duration copy_time{};
  for (auto _ : state) {
    for (std::size_t offset = 0; offset + block_samples <= audio.size(); offset += block_samples) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      const Clock::time_point start = Clock::now();
      std::copy_n(source, block_samples, copy.begin());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
      const Clock::time_point copied = Clock::now();
      std::copy_n(source, block_samples, block.begin());
      process(std::span<float>(block));
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point processed = Clock::now();
      copy_time += copied - start;
      process_time += processed - copied;
    }
  }
  const double process_seconds = std::chrono::duration<double>(process_time).count();
  const double copy_seconds = std::chrono::duration<double>(copy_time).count();
  const double audio_seconds = kAudioSeconds * static_cast<double>(state.iterations());
  state.counters["realtime_fraction"] = process_seconds / audio_seconds;
  state.counters["copy_ratio"] = copy_seconds > 0.0 ? process_seconds / copy_seconds : 0.0;
}

// Times `first` and `second` over the same audio in blocks of `block_samples`, alternating block by
// block so both see the same machine state; returns the seconds spent in each.
template <class First, class Second>
std::pair<double, double> time_pair(benchmark::State& state, const std::vector<float>& audio, First&& first,
                                    Second&& second, std::size_t block_samples = 480) {
  using Clock = std::chrono::steady_clock;
  std::vector<float> block(block_samples);
  Clock::duration first_time{};
  Clock::duration second_time{};
  for (auto _ : state) {
    for (std::size_t offset = 0; offset + block_samples <= audio.size(); offset += block_samples) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      std::copy_n(source, block_samples, block.begin());
      const Clock::time_point start = Clock::now();
      first(std::span<float>(block));
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point middle = Clock::now();
      std::copy_n(source, block_samples, block.begin());
      const Clock::time_point restart = Clock::now();
      second(std::span<float>(block));
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point end = Clock::now();
      first_time += middle - start;
      second_time += end - restart;
    }
  }
  return {std::chrono::duration<double>(first_time).count(), std::chrono::duration<double>(second_time).count()};
}

// The case's effect with its settings applied; a refused setting ends the benchmark.
inline std::unique_ptr<dsp::Effect> configured_effect(const EffectBenchCase& c) {
  std::unique_ptr<dsp::Effect> effect = c.make();
  if (auto applied = effect->set_params(c.params); !applied) {
    std::fprintf(stderr, "%s: %s\n", c.name, applied.error().text().c_str());
    std::abort();
  }
  return effect;
}

inline void run_effect_bench(benchmark::State& state, const EffectBenchCase& c, std::size_t block_samples) {
  std::unique_ptr<dsp::Effect> effect = configured_effect(c);
  time_block_processing(state, voice_like_audio(), block_samples,
                        [&](std::span<float> block) { effect->process(block, kRate); });
}

// One second of the voice-like tone at `rate`, 140 Hz at any rate (generated for 48 kHz, so the
// pitch and the length are scaled together).
inline std::vector<float> voice_second_at(std::uint32_t rate) {
  return voice_like_audio(140.0 * kRate / rate, rate);
}

// A second-generation effect with `params` in 10 ms blocks at the rate the benchmark's argument
// gives; a refused setting skips the benchmark with an error.
inline void run_v2_effect_at_rate(benchmark::State& state, const char* id, const base::json::Value& params) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::unique_ptr<dsp::Effect> effect = dsp::create_v2_effect(id);
  if (!effect || !effect->set_params(params)) {
    state.SkipWithError("the effect refused its settings");
    return;
  }
  time_block_processing(state, voice_second_at(rate), rate / 100,
                        [&](std::span<float> block) { effect->process(block, rate); });
}

// Registers one benchmark per case, named "BM_Effect/<case>", in blocks of `block_samples`.
inline bool register_effect_benches(const std::vector<EffectBenchCase>& cases, std::size_t block_samples) {
  for (const EffectBenchCase& c : cases) {
    const std::string name = std::string("BM_Effect/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [c, block_samples](benchmark::State& state) {
      run_effect_bench(state, c, block_samples);
    })->Unit(benchmark::kMillisecond);
  }
  return true;
}

// The same, once per block size in `block_sizes` ("BM_Effect/<case>/<size>").
inline bool register_effect_benches(const std::vector<EffectBenchCase>& cases,
                                    std::initializer_list<std::int64_t> block_sizes) {
  for (const EffectBenchCase& c : cases) {
    const std::string name = std::string("BM_Effect/") + c.name;
    auto* bench = benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) {
      run_effect_bench(state, c, static_cast<std::size_t>(state.range(0)));
    });
    for (const std::int64_t size : block_sizes) bench->Arg(size);
    bench->Unit(benchmark::kMillisecond);
  }
  return true;
}

}  // namespace kivo::bench
