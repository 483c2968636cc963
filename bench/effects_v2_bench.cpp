// Cost of the second-generation effects: each processes one second of generated voice-like audio
// at 48 kHz in 10 ms blocks per iteration with settings that make it work (the equaliser with all
// seven bands active). Two comparisons run both sides on the same audio in the same benchmark:
// the true-peak limiter against the first-generation "limiter" (x_limiter = true-peak time /
// limiter time) and the F0 tracker against the YIN detector (x_yin = tracker time / detector time).

#include "effect_bench_support.h"

#include <memory>
#include <vector>

#include "effects/limiter/limiter.h"
#include "effects_v2/true_peak_limiter/true_peak_limiter.h"
#include "kivo-base/json.h"
#include "pitch/f0_tracker.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/yin.h"

namespace {

using kivo::base::json::Value;
constexpr std::size_t kBlock = 480;

std::function<std::unique_ptr<kivo::dsp::Effect>()> v2(const char* id) {
  return [id] { return kivo::dsp::create_v2_effect(id); };
}

std::vector<kivo::bench::EffectBenchCase> cases() {
  return {
      {"gate_v2", v2("gate_v2"), Value{{"threshold_db", -30}, {"lookahead_ms", 3}}},
      {"leveler", v2("leveler"), Value{{"fast_start_ms", 1000}}},
      {"deesser_v2", v2("deesser_v2"), Value{{"threshold_db", -40}}},
      {"parametric_eq_all_bands", v2("parametric_eq"),
       Value{{"hp_hz", 80}, {"low_shelf_db", 3}, {"bell1_db", -2}, {"bell2_db", 4}, {"bell3_db", 2},
             {"high_shelf_db", -3}, {"lp_hz", 16000}, {"output_db", -1}}},
      {"opto_compressor", v2("opto_compressor"), Value{{"threshold_db", -30}, {"ratio", 4}}},
      {"loudness_normalizer", v2("loudness_normalizer"), Value::object()},
      {"true_peak_limiter", v2("true_peak_limiter"), Value{{"input_gain_db", 12}}},
  };
}

const bool kRegistered = kivo::bench::register_effect_benches(cases(), kBlock);

using kivo::bench::time_pair;

void BM_TruePeakLimiterAgainstLimiter(benchmark::State& state) {
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  kivo::dsp::TruePeakLimiter true_peak;
  kivo::dsp::Limiter limiter;
  (void)true_peak.set_params(Value{{"input_gain_db", 12}});
  (void)limiter.set_params(Value{{"ceiling_db", -13}, {"release_ms", 80}});  // the same limiting
  const auto [true_peak_s, limiter_s] = time_pair(
      state, audio, [&](std::span<float> b) { true_peak.process(b, kivo::bench::kRate); },
      [&](std::span<float> b) { limiter.process(b, kivo::bench::kRate); });
  state.counters["realtime_fraction"] = true_peak_s / (kivo::bench::kAudioSeconds * state.iterations());
  state.counters["x_limiter"] = limiter_s > 0.0 ? true_peak_s / limiter_s : 0.0;
}
BENCHMARK(BM_TruePeakLimiterAgainstLimiter)->Unit(benchmark::kMillisecond);

void BM_F0TrackerAgainstYin(benchmark::State& state) {
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  kivo::dsp::F0Tracker tracker(static_cast<float>(kivo::bench::kRate));
  kivo::dsp::YinDetector yin(kivo::dsp::YinConfig{}, static_cast<float>(kivo::bench::kRate));
  const auto [tracker_s, yin_s] = time_pair(
      state, audio,
      [&](std::span<float> b) {
        for (const float x : b) benchmark::DoNotOptimize(tracker.push_sample(x));
        benchmark::DoNotOptimize(tracker.f0_hz());
      },
      [&](std::span<float> b) { benchmark::DoNotOptimize(yin.process(b)); });
  state.counters["realtime_fraction"] = tracker_s / (kivo::bench::kAudioSeconds * state.iterations());
  state.counters["x_yin"] = yin_s > 0.0 ? tracker_s / yin_s : 0.0;
}
BENCHMARK(BM_F0TrackerAgainstYin)->Unit(benchmark::kMillisecond);

}  // namespace
