// Cost of the second-generation pitch effects per 10 ms block as a fraction of real time, at 48 kHz
// and at 192 kHz, on the voice-like tone: pitch_v2 four semitones up, autotune_v2 in C major,
// robot_v2 in its normal and its low-latency mode. One comparison runs both sides on the same
// audio: pitch_v2 against the first-generation "pitch_shift_psola", both four semitones up
// (x_pitch_shift_psola = pitch_v2 time / pitch_shift_psola time). The others run pitch_v2 and
// robot_v2 (both modes) beside their baselines (bench/baseline/: the PSOLA engine reading every
// correlation sample through its bounds checks, the robot with one filter object per vocoder
// band) on the same blocks: each side's share of one core per 10 ms block (core_percent,
// baseline_core_percent), their ratio (x_baseline) and the largest difference between the two
// outputs over the second (max_difference).

#include "effect_bench_support.h"

#include <algorithm>
#include <cmath>

#include "baseline/pitch_v2.h"
#include "baseline/robot_v2.h"
#include "effects/pitch_shift_psola/pitch_shift_psola.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace {

using kivo::base::json::Value;

void BM_PitchV2FourSemitonesUp(benchmark::State& state) { kivo::bench::run_v2_effect_at_rate(state, "pitch_v2", Value{{"semitones", 4}}); }
BENCHMARK(BM_PitchV2FourSemitonesUp)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_AutotuneV2CMajor(benchmark::State& state) {
  kivo::bench::run_v2_effect_at_rate(state, "autotune_v2", Value{{"key", 0}, {"scale", 1}});
}
BENCHMARK(BM_AutotuneV2CMajor)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_RobotV2Normal(benchmark::State& state) { kivo::bench::run_v2_effect_at_rate(state, "robot_v2", Value::object()); }
BENCHMARK(BM_RobotV2Normal)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_RobotV2LowLatency(benchmark::State& state) { kivo::bench::run_v2_effect_at_rate(state, "robot_v2", Value{{"low_latency", 1}}); }
BENCHMARK(BM_RobotV2LowLatency)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_PitchV2AgainstPitchShiftPsola(benchmark::State& state) {
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  std::unique_ptr<kivo::dsp::Effect> second_generation = kivo::dsp::create_v2_effect("pitch_v2");
  kivo::dsp::PsolaPitch first_generation;
  Value first_settings = first_generation.params();
  first_settings["semitones"] = Value(4);
  first_settings["mix"] = Value(1);
  if (!second_generation->set_params(Value{{"semitones", 4}}) || !first_generation.set_params(first_settings)) {
    state.SkipWithError("a pitch shifter refused four semitones");
    return;
  }
  const auto [v2_s, v1_s] = kivo::bench::time_pair(
      state, audio, [&](std::span<float> block) { second_generation->process(block, kivo::bench::kRate); },
      [&](std::span<float> block) { first_generation.process(block, kivo::bench::kRate); });
  state.counters["realtime_fraction"] = v2_s / (kivo::bench::kAudioSeconds * state.iterations());
  state.counters["x_pitch_shift_psola"] = v1_s > 0.0 ? v2_s / v1_s : 0.0;
}
BENCHMARK(BM_PitchV2AgainstPitchShiftPsola)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// `Library` from the effect factory beside `Baseline`, both given `settings`.
template <class Baseline>
void run_against_baseline(benchmark::State& state, const char* id, const Value& settings) {
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  const auto make_pair = [&] {
    auto library = kivo::dsp::create_v2_effect(id);
    auto baseline = std::make_unique<Baseline>();
    const bool applied = library && library->set_params(settings) && baseline->set_params(settings);
    return std::make_pair(applied ? std::move(library) : nullptr, std::move(baseline));
  };
  // The outputs first, over the whole second in 10 ms blocks, from fresh effects.
  float difference = 0.0f;
  {
    auto [library, baseline] = make_pair();
    if (!library) {
      state.SkipWithError("the effect refused its settings");
      return;
    }
    std::vector<float> a = audio;
    std::vector<float> b = audio;
    for (std::size_t offset = 0; offset + 480 <= audio.size(); offset += 480) {
      library->process(std::span(a).subspan(offset, 480), kivo::bench::kRate);
      baseline->process(std::span(b).subspan(offset, 480), kivo::bench::kRate);
    }
    for (std::size_t i = 0; i < a.size(); ++i) difference = std::max(difference, std::fabs(a[i] - b[i]));
  }
  auto [library, baseline] = make_pair();
  const auto [library_s, baseline_s] = kivo::bench::time_pair(
      state, audio, [&](std::span<float> block) { library->process(block, kivo::bench::kRate); },
      [&](std::span<float> block) { baseline->process(block, kivo::bench::kRate); });
  const double audio_s = kivo::bench::kAudioSeconds * static_cast<double>(state.iterations());
  state.counters["core_percent"] = 100.0 * library_s / audio_s;
  state.counters["baseline_core_percent"] = 100.0 * baseline_s / audio_s;
  state.counters["x_baseline"] = baseline_s > 0.0 ? library_s / baseline_s : 0.0;
  state.counters["max_difference"] = difference;
}

void BM_PitchV2AgainstBaseline(benchmark::State& state) {
  run_against_baseline<kivo::bench::baseline::PitchV2>(state, "pitch_v2", Value{{"semitones", 4}});
}
BENCHMARK(BM_PitchV2AgainstBaseline)->Unit(benchmark::kMillisecond);

void BM_RobotV2AgainstBaseline(benchmark::State& state) {
  run_against_baseline<kivo::bench::baseline::RobotV2>(state, "robot_v2",
                                                       Value{{"low_latency", static_cast<int>(state.range(0))}});
}
BENCHMARK(BM_RobotV2AgainstBaseline)->ArgNames({"low_latency"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
