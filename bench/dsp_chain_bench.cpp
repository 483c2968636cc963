// Cost of running a live voice's effect chain: `EffectChain::process_in_place` over a 10-effect
// classic chain at 48 kHz, in blocks of 128, 480 and 960 samples.
//
// BM_FirstBlockAfterPrime is what a switch or a Resume costs the audio thread: the block after
// `prime_from_input`, which first runs the chain unheard over the voice it kept (its latency and a
// shifter's window more) and then fades into it, beside an ordinary block of the same chain in the
// same run (primed:0, the baseline), for the ten-effect chain and the same chain led by a pitch
// shift (a latency of 2048 samples), in 10 ms blocks. Each iteration times one block; the chain
// hears 200 ms of voice before each prime, untimed. block_budget_share is the primed block's time
// over the 10 ms a block may take.
//
// Each iteration feeds one second of generated voice-like audio through the chain block by block
// beside a copy of the same blocks (effect_bench_support.h: realtime_fraction below 1 keeps up with
// the microphone).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "effect_bench_support.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"

namespace {

using kivo::bench::kRate;

struct EffectSetting {
  std::string_view type_id;
  kivo::base::json::Value params;  // null keeps the creation defaults
};

// Ten effects touching every kind of work the chain does: gating, level control, a frame-based
// spectral effect, gains with ramps and a look-ahead limiter.
kivo::dsp::EffectChain ten_effect_chain(bool pitch_first = false) {
  using kivo::base::json::Value;
  std::vector<EffectSetting> settings = {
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
  if (pitch_first) settings.insert(settings.begin(), {"pitch_shift", Value{{"semitones", 4.0}}});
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

void BM_EffectChainProcessInPlace(benchmark::State& state) {
  const auto block_samples = static_cast<std::size_t>(state.range(0));
  kivo::dsp::EffectChain chain = ten_effect_chain();
  const std::vector<float> audio = kivo::bench::voice_like_audio();

  // Warm-up: every effect has seen the rate and filled its frames.
  std::vector<float> block(block_samples);
  for (std::size_t offset = 0; offset + block_samples <= audio.size(); offset += block_samples) {
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), block_samples, block.begin());
    chain.process_in_place(block, kRate);
  }

  kivo::bench::time_block_processing(state, audio, block_samples,
                                     [&](std::span<float> samples) { chain.process_in_place(samples, kRate); });
}

BENCHMARK(BM_EffectChainProcessInPlace)->Arg(128)->Arg(480)->Arg(960)->Unit(benchmark::kMillisecond);

// Argument 0: 1 primes the chain before the timed block, 0 times an ordinary block; argument 1: 1
// puts a pitch shift first.
void BM_FirstBlockAfterPrime(benchmark::State& state) {
  constexpr std::size_t kBlock = kRate / 100;
  const bool primed = state.range(0) == 1;
  kivo::dsp::EffectChain chain = ten_effect_chain(state.range(1) == 1);
  chain.prepare(kRate);
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  std::vector<float> block(kBlock);
  std::size_t offset = 0;
  const auto next = [&]() -> std::span<float> {
    if (offset + kBlock > audio.size()) offset = 0;
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), kBlock, block.begin());
    offset += kBlock;
    return block;
  };
  for (int n = 0; n < 100; ++n) chain.process_in_place(next(), kRate);
  std::chrono::steady_clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    if (primed) {
      for (std::size_t heard = 0; heard < kivo::dsp::EffectChain::kInputHistorySamples; heard += kBlock) {
        chain.hear(next(), kRate);
      }
      chain.prime_from_input();
    }
    const std::span<float> samples = next();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    chain.process_in_place(samples, kRate);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
    timed += std::chrono::steady_clock::now() - start;
  }
  const double per_block = std::chrono::duration<double>(timed).count() / static_cast<double>(state.iterations());
  state.counters["block_budget_share"] = per_block / 0.010;
}

BENCHMARK(BM_FirstBlockAfterPrime)
    ->ArgNames({"primed", "pitch"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
