// Cost of running a live voice's effect chain: `EffectChain::process_in_place` over a 10-effect
// classic chain at 48 kHz, in blocks of 128, 480 and 960 samples.
//
// Each iteration feeds one second of generated voice-like audio through the chain block by block
// beside a copy of the same blocks (effect_bench_support.h: realtime_fraction below 1 keeps up with
// the microphone).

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

}  // namespace
