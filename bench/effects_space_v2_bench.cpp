// Cost of the second-generation space and texture effects, per 10 ms block as a fraction of real
// time (realtime_fraction = processing time / audio time):
//   - the zero-latency convolution reverb, mono and with its stereo send, on "cathedral" at
//     decay_scale 2 (the 2.5 s cap) at 48 and 192 kHz, against the first-generation "reverb_ir" on
//     the same audio and settings (x_reverb_ir = v2 time / first-generation time);
//   - a rebuild of each reverb's impulse response at 48 kHz (x_reverb_ir, the same ratio);
//   - the saturator, the granular cloud at density 200 with 400 ms grains, and the whisper effect.

#include "effect_bench_support.h"

#include <chrono>
#include <memory>
#include <vector>

#include "effects/reverb_ir/reverb_ir.h"
#include "effects_v2/reverb_ir_v2/reverb_ir_v2.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace {

using kivo::base::json::Value;
using kivo::bench::time_pair;

std::function<std::unique_ptr<kivo::dsp::Effect>()> v2(const char* id) {
  return [id] { return kivo::dsp::create_v2_effect(id); };
}

const bool kRegistered = kivo::bench::register_effect_benches(
    {
        {"saturator", v2("saturator"), Value{{"drive_db", 18}, {"tone", 0.5}}},
        {"granular_v2_dense", v2("granular_v2"), Value{{"density", 200}, {"grain_ms", 400}}},
        {"whisper_v2", v2("whisper_v2"), Value::object()},
    },
    480);

// `audio` (48000 samples) at `rate`: one iteration is 48000 / rate seconds of audio.
void BM_ReverbIrV2AgainstReverbIr(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const bool is_stereo = state.range(1) != 0;
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  const std::size_t block = rate / 100;

  kivo::dsp::ReverbIrV2 reverb;
  kivo::dsp::ReverbIr first_generation;
  if (!reverb.set_params(Value{{"ir_preset", "cathedral"}, {"decay_scale", 2}, {"mix", 0.5}}) ||
      !first_generation.set_params(Value{{"ir_preset", "hall"}, {"decay_scale", 2}, {"mix", 0.5}})) {
    state.SkipWithError("a reverb refused the settings");
    return;
  }
  reverb.set_sample_rate(rate);
  reverb.set_stereo(is_stereo);
  std::vector<float> warm(block, 0.0f);
  std::vector<float> side(block, 0.0f);
  reverb.process(warm, rate);  // adopts the response built for `rate`
  first_generation.process(warm, rate);  // builds its response for `rate`

  const auto [v2_s, first_s] = time_pair(
      state, audio,
      [&](std::span<float> b) {
        if (is_stereo) {
          std::fill(side.begin(), side.end(), 0.0f);
          reverb.process_stereo(b, side, false, rate);
          benchmark::DoNotOptimize(side.data());
        }
        reverb.process(b, rate);
      },
      [&](std::span<float> b) { first_generation.process(b, rate); }, block);
  const double audio_seconds = static_cast<double>(audio.size()) / rate * static_cast<double>(state.iterations());
  state.counters["realtime_fraction"] = v2_s / audio_seconds;
  state.counters["x_reverb_ir"] = first_s > 0.0 ? v2_s / first_s : 0.0;
}
BENCHMARK(BM_ReverbIrV2AgainstReverbIr)
    ->ArgNames({"rate", "stereo"})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Args({192000, 0})
    ->Args({192000, 1})
    ->Unit(benchmark::kMillisecond);

// One rebuild of each: the v2 reverb synthesises and partitions "hall" at 48 kHz on the calling
// thread; the first-generation reverb synthesises its "hall".
void BM_ReverbIrV2RebuildAgainstReverbIr(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  kivo::dsp::ReverbIrV2 reverb;
  kivo::dsp::ReverbIr first_generation;
  Clock::duration v2_time{};
  Clock::duration first_time{};
  bool is_longer = false;
  for (auto _ : state) {
    is_longer = !is_longer;
    const Value params{{"ir_preset", "hall"}, {"decay_scale", is_longer ? 1.0 : 0.9}, {"mix", 0.5}};
    const Clock::time_point start = Clock::now();
    const bool is_v2_rebuilt = reverb.set_params(params).has_value();
    const Clock::time_point middle = Clock::now();
    const bool is_first_rebuilt = first_generation.set_params(params).has_value();
    const Clock::time_point end = Clock::now();
    if (!is_v2_rebuilt || !is_first_rebuilt) {
      state.SkipWithError("a reverb refused the settings");
      return;
    }
    v2_time += middle - start;
    first_time += end - middle;
  }
  const double first_s = std::chrono::duration<double>(first_time).count();
  state.counters["x_reverb_ir"] = first_s > 0.0 ? std::chrono::duration<double>(v2_time).count() / first_s : 0.0;
}
BENCHMARK(BM_ReverbIrV2RebuildAgainstReverbIr)->Unit(benchmark::kMillisecond);

}  // namespace
