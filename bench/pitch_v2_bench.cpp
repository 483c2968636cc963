// Cost of the second-generation pitch effects per 10 ms block as a fraction of real time, at 48 kHz
// and at 192 kHz, on the voice-like tone: pitch_v2 four semitones up, autotune_v2 in C major,
// robot_v2 in its normal and its low-latency mode. One comparison runs both sides on the same
// audio: pitch_v2 against the first-generation "pitch_shift_psola", both four semitones up
// (x_pitch_shift_psola = pitch_v2 time / pitch_shift_psola time).

#include "effect_bench_support.h"

#include <memory>
#include <vector>

#include "effects/pitch_shift_psola/pitch_shift_psola.h"
#include "kivo-base/json.h"
#include "rvc-dsp/effect_factory.h"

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
