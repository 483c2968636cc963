// Cost of the pitch-correction family: the harmony voice shifter, the spectral pitch and formant
// shifter, and the pitch correction, harmonizer and spectral pitch effects. Each processes one
// second of generated voice-like audio at 48 kHz per iteration in blocks of 128, 480 and 960
// samples, with settings that make it work (a voiced, shifted signal; both harmony voices; formant
// correction on). Baseline and counters: effect_bench_support.h.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "effect_bench_support.h"
#include "effects/autotune/autotune.h"
#include "effects/harmonizer/harmonizer.h"
#include "effects/signalsmith_pitch/signalsmith_pitch.h"
#include "kivo-base/json.h"
#include "pitch/harmony_shifter.h"
#include "pitch/stft_shifter.h"

namespace {

using kivo::base::json::Value;
using kivo::bench::kRate;

// Processes one block in place.
using BlockProcessor = std::function<void(std::span<float>)>;

struct BenchCase {
  const char* name;
  std::function<BlockProcessor()> make;
};

template <class T>
std::function<BlockProcessor()> effect(Value params) {
  return [params] {
    auto instance = std::make_shared<T>();
    if (auto applied = instance->set_params(params); !applied) {
      std::fprintf(stderr, "%s\n", applied.error().text().c_str());
      std::abort();
    }
    return BlockProcessor([instance](std::span<float> block) { instance->process(block, kRate); });
  };
}

std::vector<BenchCase> cases() {
  return {
      {"harmony_shifter_fifth",
       [] {
         auto shifter = std::make_shared<kivo::dsp::HarmonyShifter>();
         return BlockProcessor([shifter](std::span<float> block) {
           for (float& sample : block) sample = shifter->process_sample(sample, 1.4983);
         });
       }},
      {"stft_shifter_80ms",
       [] {
         std::shared_ptr<kivo::dsp::SpectralShifter> shifter = kivo::dsp::SpectralShifter::create(kRate, 80.0f);
         auto output = std::make_shared<std::vector<float>>(256);
         return BlockProcessor([shifter, output](std::span<float> block) {
           for (std::size_t start = 0; start < block.size(); start += 256) {
             const std::size_t n = std::min<std::size_t>(256, block.size() - start);
             shifter->process(block.subspan(start, n), std::span(*output).first(n), 5.0f, 0.0f, true);
             std::copy_n(output->begin(), n, block.begin() + static_cast<std::ptrdiff_t>(start));
           }
         });
       }},
      {"signalsmith_pitch", effect<kivo::dsp::SignalsmithPitch>(Value{{"semitones", 5}, {"mix", 0.8}})},
      {"signalsmith_pitch_formants_20ms",
       effect<kivo::dsp::SignalsmithPitch>(Value{{"semitones", -4}, {"formant_semitones", 3}, {"window_ms", 20}})},
      {"autotune", effect<kivo::dsp::AutoTune>(Value{{"speed", 0.8}, {"mix", 1}, {"scale", "major"}})},
      {"autotune_formant_correct",
       effect<kivo::dsp::AutoTune>(Value{{"speed", 0.8}, {"mix", 1}, {"scale", "major"}, {"formant_correct", 1}})},
      {"harmonizer_two_voices",
       effect<kivo::dsp::Harmonizer>(Value{{"interval_1", 4}, {"interval_2", 7}, {"level_1", 0.6}, {"level_2", 0.5},
                                           {"mix", 0.7}, {"scale", "major"}})},
  };
}

void run_case(benchmark::State& state, const BenchCase& c) {
  BlockProcessor process = c.make();
  // The voice 30 cents sharp, so that the correction has something to correct.
  const std::vector<float> audio = kivo::bench::voice_like_audio(140.0 * std::exp2(0.3 / 12.0));
  kivo::bench::time_block_processing(state, audio, static_cast<std::size_t>(state.range(0)), process);
}

const bool kRegistered = [] {
  for (BenchCase& c : cases()) {
    const std::string name = std::string("BM_Correction/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { run_case(state, c); })
        ->Arg(128)
        ->Arg(480)
        ->Arg(960)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
