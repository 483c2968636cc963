// Cost of the first-generation pitch effects per 10 ms block at 48 kHz beside baseline copies of
// their code (bench/baseline/: the frame loops one value at a time and built for the base
// instruction set only, the splice searches scoring one candidate after another), on the same
// blocks of the same audio in one run: the spectral pitch and formant shifter (80 ms window, five
// semitones up, formants kept), pitch correction with full formant correction, the harmonizer with
// both voices and the formant-preserving pitch (seven semitones up), with the settings of
// effects_correction_bench and effects_pitch_bench. Counters: each side's share of one core per
// 10 ms block (core_percent, baseline_core_percent), their ratio (x_baseline) and the largest
// difference between the two outputs over the second, from fresh effects (max_difference).

#include "effect_bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "baseline/autotune.h"
#include "baseline/formant_pitch.h"
#include "baseline/harmonizer.h"
#include "baseline/stft_shifter.h"
#include "effects/autotune/autotune.h"
#include "effects/formant_pitch/formant_pitch.h"
#include "effects/harmonizer/harmonizer.h"
#include "kivo-base/json.h"
#include "pitch/stft_shifter.h"

namespace {

using kivo::base::json::Value;
using kivo::bench::kRate;

// Processes one block in place.
using BlockProcessor = std::function<void(std::span<float>)>;

template <class T>
BlockProcessor effect(const Value& params) {
  auto instance = std::make_shared<T>();
  if (auto applied = instance->set_params(params); !applied) {
    std::fprintf(stderr, "%s\n", applied.error().text().c_str());
    std::abort();
  }
  return [instance](std::span<float> block) { instance->process(block, kRate); };
}

// The shifter in chunks of at most 256 samples, five semitones up with the formants kept.
template <class Shifter>
BlockProcessor spectral_shifter() {
  std::shared_ptr<Shifter> shifter = Shifter::create(kRate, 80.0f);
  auto output = std::make_shared<std::vector<float>>(256);
  return [shifter, output](std::span<float> block) {
    for (std::size_t start = 0; start < block.size(); start += 256) {
      const std::size_t n = std::min<std::size_t>(256, block.size() - start);
      shifter->process(block.subspan(start, n), std::span(*output).first(n), 5.0f, 0.0f, true);
      std::copy_n(output->begin(), n, block.begin() + static_cast<std::ptrdiff_t>(start));
    }
  };
}

void run_against_baseline(benchmark::State& state, const std::vector<float>& audio,
                          const std::function<BlockProcessor()>& make_library,
                          const std::function<BlockProcessor()>& make_baseline) {
  float difference = 0.0f;
  {
    BlockProcessor library = make_library();
    BlockProcessor baseline = make_baseline();
    std::vector<float> a = audio;
    std::vector<float> b = audio;
    for (std::size_t offset = 0; offset + 480 <= audio.size(); offset += 480) {
      library(std::span(a).subspan(offset, 480));
      baseline(std::span(b).subspan(offset, 480));
    }
    for (std::size_t i = 0; i < a.size(); ++i) difference = std::max(difference, std::fabs(a[i] - b[i]));
  }
  BlockProcessor library = make_library();
  BlockProcessor baseline = make_baseline();
  const auto [library_s, baseline_s] = kivo::bench::time_pair(state, audio, library, baseline);
  const double audio_s = kivo::bench::kAudioSeconds * static_cast<double>(state.iterations());
  state.counters["core_percent"] = 100.0 * library_s / audio_s;
  state.counters["baseline_core_percent"] = 100.0 * baseline_s / audio_s;
  state.counters["x_baseline"] = baseline_s > 0.0 ? library_s / baseline_s : 0.0;
  state.counters["max_difference"] = difference;
}

// The voice 30 cents sharp, so that the correction has something to correct.
std::vector<float> sharp_voice() { return kivo::bench::voice_like_audio(140.0 * std::exp2(0.3 / 12.0)); }

void BM_StftShifterAgainstBaseline(benchmark::State& state) {
  run_against_baseline(state, sharp_voice(), spectral_shifter<kivo::dsp::SpectralShifter>,
                       spectral_shifter<kivo::bench::baseline::SpectralShifter>);
}
BENCHMARK(BM_StftShifterAgainstBaseline)->Unit(benchmark::kMillisecond);

void BM_AutotuneFormantCorrectAgainstBaseline(benchmark::State& state) {
  const Value params{{"speed", 0.8}, {"mix", 1}, {"scale", "major"}, {"formant_correct", 1}};
  run_against_baseline(
      state, sharp_voice(), [&] { return effect<kivo::dsp::AutoTune>(params); },
      [&] { return effect<kivo::bench::baseline::AutoTune>(params); });
}
BENCHMARK(BM_AutotuneFormantCorrectAgainstBaseline)->Unit(benchmark::kMillisecond);

void BM_HarmonizerTwoVoicesAgainstBaseline(benchmark::State& state) {
  const Value params{{"interval_1", 4}, {"interval_2", 7}, {"level_1", 0.6}, {"level_2", 0.5},
                     {"mix", 0.7},      {"scale", "major"}};
  run_against_baseline(
      state, sharp_voice(), [&] { return effect<kivo::dsp::Harmonizer>(params); },
      [&] { return effect<kivo::bench::baseline::Harmonizer>(params); });
}
BENCHMARK(BM_HarmonizerTwoVoicesAgainstBaseline)->Unit(benchmark::kMillisecond);

void BM_FormantPitchAgainstBaseline(benchmark::State& state) {
  const Value params{{"semitones", 7}, {"preserve", 1}, {"mix", 1}};
  run_against_baseline(
      state, kivo::bench::voice_like_audio(), [&] { return effect<kivo::dsp::FormantPitch>(params); },
      [&] { return effect<kivo::bench::baseline::FormantPitch>(params); });
}
BENCHMARK(BM_FormantPitchAgainstBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
