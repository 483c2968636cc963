// Cost of the second-generation vocoders per 10 ms block as a fraction of real time, at 48 kHz and
// at 192 kHz, without a carrier (the built-in sawtooth runs): vocoder_v2 with all 48 bands, and
// cross_synth half way between "Words" and "Song" with the speech gate and the hold on. One
// comparison runs both sides on the same audio: vocoder_v2 against the first-generation "vocoder",
// both with 32 bands (x_vocoder = vocoder_v2 time / vocoder time).

#include "effect_bench_support.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "effects/vocoder/vocoder.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace {

using kivo::base::json::Value;
using Clock = std::chrono::steady_clock;

void BM_VocoderV2With48Bands(benchmark::State& state) { kivo::bench::run_v2_effect_at_rate(state, "vocoder_v2", Value{{"bands", 48}}); }
BENCHMARK(BM_VocoderV2With48Bands)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_CrossSynthSongWordsWithHold(benchmark::State& state) {
  kivo::bench::run_v2_effect_at_rate(state, "cross_synth", Value{{"melody", 0.5}, {"gate_db", -60}, {"hold_ms", 500}});
}
BENCHMARK(BM_CrossSynthSongWordsWithHold)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_VocoderV2AgainstVocoder(benchmark::State& state) {
  constexpr std::size_t kBlock = 480;
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  std::unique_ptr<kivo::dsp::Effect> second_generation = kivo::dsp::create_v2_effect("vocoder_v2");
  kivo::dsp::Vocoder first_generation;
  Value first_settings = first_generation.params();  // its record has no defaults for absent keys
  first_settings["num_bands"] = Value(32);
  if (!second_generation->set_params(Value{{"bands", 32}}) || !first_generation.set_params(first_settings)) {
    state.SkipWithError("a vocoder refused 32 bands");
    return;
  }
  std::vector<float> block(kBlock);
  Clock::duration v2_time{};
  Clock::duration v1_time{};
  for (auto _ : state) {
    for (std::size_t offset = 0; offset + kBlock <= audio.size(); offset += kBlock) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      std::copy_n(source, kBlock, block.begin());
      const Clock::time_point start = Clock::now();
      second_generation->process(block, kivo::bench::kRate);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point middle = Clock::now();
      std::copy_n(source, kBlock, block.begin());
      const Clock::time_point restart = Clock::now();
      first_generation.process(block, kivo::bench::kRate);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point end = Clock::now();
      v2_time += middle - start;
      v1_time += end - restart;
    }
  }
  const double v2_s = std::chrono::duration<double>(v2_time).count();
  const double v1_s = std::chrono::duration<double>(v1_time).count();
  state.counters["realtime_fraction"] = v2_s / (kivo::bench::kAudioSeconds * state.iterations());
  state.counters["x_vocoder"] = v1_s > 0.0 ? v2_s / v1_s : 0.0;
}
BENCHMARK(BM_VocoderV2AgainstVocoder)->Unit(benchmark::kMillisecond);

}  // namespace
