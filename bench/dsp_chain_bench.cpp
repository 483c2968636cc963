// Cost of running a live voice's effect chain: `EffectChain::process_in_place` over a 10-effect
// classic chain at 48 kHz, in blocks of 128, 480 and 960 samples.
//
// Each iteration feeds one second of generated voice-like audio through the chain block by block
// and, as the baseline, copies the same blocks; both are timed. Counters: realtime_fraction =
// chain time / audio time (below 1 keeps up with the microphone), copy_ratio = chain time / copy
// time. Ratios, not absolute times, are what compare across machines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

#include "rvc-dsp/effect_chain.h"
#include "rvc-dsp/effect_factory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kAudioSamples = kRate;  // one second per iteration
constexpr double kAudioSeconds = 1.0;

struct EffectSetting {
  std::string_view type_id;
  kivo::base::json::Value params;  // null keeps the creation defaults
};

// Ten effects touching every kind of work the chain does: gating, level control, a frame-based
// spectral effect, gains with ramps and a look-ahead limiter.
kivo::dsp::EffectChain ten_effect_chain() {
  using kivo::base::json::Value;
  const std::vector<EffectSetting> settings = {
      {"noise_gate", nullptr},
      {"noise_gate", nullptr},
      {"agc", nullptr},
      {"agc", nullptr},
      {"formant_shift", Value{{"shift_semitones", 3.0}, {"mix", 1.0}}},
      {"gain", Value{{"gain_db", 3.0}}},
      {"gain", Value{{"gain_db", -2.0}}},
      {"gain", Value{{"gain_db", 1.5}}},
      {"gain", Value{{"gain_db", -1.0}}},
      {"limiter", nullptr},
  };
  kivo::dsp::EffectChain chain;
  for (const EffectSetting& setting : settings) {
    std::unique_ptr<kivo::dsp::Effect> effect = kivo::dsp::create_effect(setting.type_id);
    if (!effect) {
      std::fprintf(stderr, "unknown effect %.*s\n", static_cast<int>(setting.type_id.size()), setting.type_id.data());
      std::abort();
    }
    if (!setting.params.is_null()) {
      if (auto applied = effect->set_params(setting.params); !applied) {
        std::fprintf(stderr, "%s\n", applied.error().text().c_str());
        std::abort();
      }
    }
    chain.add_effect(std::move(effect));
  }
  chain.ensure_output_protection();
  return chain;
}

// A 140 Hz voice-like tone with two harmonics and a little seeded noise.
std::vector<float> voice_like_audio() {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> samples(kAudioSamples);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    samples[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 140.0 * t) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 280.0 * t) +
                                    0.05 * std::sin(2.0 * std::numbers::pi * 420.0 * t)) +
                 noise(generator);
  }
  return samples;
}

void BM_EffectChainProcessInPlace(benchmark::State& state) {
  const auto block_samples = static_cast<std::size_t>(state.range(0));
  kivo::dsp::EffectChain chain = ten_effect_chain();
  const std::vector<float> audio = voice_like_audio();
  std::vector<float> block(block_samples);
  std::vector<float> copy(block_samples);

  // Warm-up: every effect has seen the rate and filled its frames.
  for (std::size_t offset = 0; offset + block_samples <= audio.size(); offset += block_samples) {
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), block_samples, block.begin());
    chain.process_in_place(block, kRate);
  }

  Clock::duration chain_time{};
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
      chain.process_in_place(block, kRate);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point processed = Clock::now();
      copy_time += copied - start;
      chain_time += processed - copied;
    }
  }
  const double chain_seconds = std::chrono::duration<double>(chain_time).count();
  const double copy_seconds = std::chrono::duration<double>(copy_time).count();
  const double audio_seconds = kAudioSeconds * static_cast<double>(state.iterations());
  state.counters["realtime_fraction"] = chain_seconds / audio_seconds;
  state.counters["copy_ratio"] = copy_seconds > 0.0 ? chain_seconds / copy_seconds : 0.0;
}

BENCHMARK(BM_EffectChainProcessInPlace)->Arg(128)->Arg(480)->Arg(960)->Unit(benchmark::kMillisecond);

}  // namespace
