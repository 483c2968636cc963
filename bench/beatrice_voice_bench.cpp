// The fast voice's block cost: BeatriceVoice::process per 640-sample block (40 ms at 16 kHz) with
// the generated 100-frame tone bundle, as median and 99th percentile fractions of the block's
// 40 ms, beside a bare ONNX Runtime run of the same three graphs on the same inputs (features
// computed once, outside the timing). The ratio of the two medians is what the runtime adds
// around the graphs: features, synthesis and its buffers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "kivo-beatrice/voice.h"
#include "bundle_impl.h"
#include "kivo_test_paths.h"
#include "kivo-core/tensors.h"

namespace {

namespace beatrice = kivo::beatrice;
namespace core = kivo::core;

constexpr std::size_t kHop = 640;
// Tied to kHop: 640 samples at 16 per millisecond last 40 ms. The counter names in report carry
// the 40 as well, so a new hop size means changing all three.
constexpr double kBudgetMs = 40.0;

std::filesystem::path bundle_dir() { return std::filesystem::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100"; }

// The phase comes from the absolute sample index i + offset, so blocks made with consecutive
// offsets join into one unbroken sine. Restarting each block at zero could put a jump at its edge.
std::vector<float> tone(std::size_t count, std::size_t offset) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i + offset) / 16000.0));
  }
  return v;
}

// Sorts the caller's vector in place and picks values by index, without interpolating. With 300
// timings the median is element 150 and the 99th percentile element 297, the third largest. An
// empty vector sets no counters, which also keeps ms.size() - 1 from wrapping around.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["median_of_40ms"] = ms[ms.size() / 2] / kBudgetMs;
  state.counters["p99_of_40ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] / kBudgetMs;
}

void BM_BeatriceVoiceProcess(benchmark::State& state) {
  auto bundle = beatrice::load_beatrice_bundle(bundle_dir());
  if (!bundle) return state.SkipWithError(bundle.error().display_alternate().c_str());
  auto voice = beatrice::BeatriceVoice::open(std::move(*bundle), 1, 0.0f);
  if (!voice) return state.SkipWithError(voice.error().display().c_str());
  std::vector<float> out;
  std::size_t offset = 0;
  (void)voice->process(tone(16000, offset), out);  // warm: the first blocks size every buffer
  // The first timed block starts at sample 16000, right where the warm-up second ended, so the
  // voice hears one continuous tone.
  offset += 16000;
  std::vector<double> ms;
  for (auto _ : state) {
    // The input is built before the clock starts, so the cost of the sine calls stays out of the
    // measurement.
    const std::vector<float> block = tone(kHop, offset);
    offset += kHop;
    const auto started = std::chrono::steady_clock::now();
    auto done = voice->process(block, out);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    // Checked after the clock has stopped; a failed block ends the benchmark before its time is
    // stored or anything is reported.
    if (!done) return state.SkipWithError(done.error().display().c_str());
    ms.push_back(elapsed.count());
  }
  report(state, ms);
}
BENCHMARK(BM_BeatriceVoiceProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

// Runs the three graphs in turn on prepared inputs. The outputs of the first two are not passed to
// the third, which gets constant arrays of the right shape instead; results are only checked for
// success.
void BM_BareGraphRuns(benchmark::State& state) {
  auto bundle = beatrice::load_beatrice_bundle(bundle_dir());
  if (!bundle) return state.SkipWithError(bundle.error().display_alternate().c_str());
  auto& b = *bundle->impl;
  const std::int64_t frames = static_cast<std::int64_t>(bundle->manifest.frames_per_call);
  const std::vector<float> window = tone(static_cast<std::size_t>(frames) * 160, 0);
  // Leaves its results in b.features, whose instfreq, differences and energies the loop wraps as
  // tensors on each pass.
  beatrice::compute_features(b.features, window, false);
  const std::vector<float> phone_in(128 * static_cast<std::size_t>(frames), 0.1f);
  const std::vector<float> logits_in(448 * static_cast<std::size_t>(frames), 0.1f);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // Wrapping the inputs happens after the clock starts, so building the tensors counts towards
    // the bare figure too.
    auto waveform = core::Value::borrow_f32(window, {1, 1, frames * 160});
    // The named inputs hold pointers to the tensors, so each tensor has to stay alive until its
    // graph's run returns.
    const core::NamedValue phone_inputs[] = {{"waveform", &*waveform}};
    auto phone = b.phone.run(phone_inputs);
    auto instfreq = core::Value::borrow_f32(b.features.instfreq, {1, 192, frames});
    auto diff = core::Value::borrow_f32(b.features.differences, {1, 256, frames});
    const core::NamedValue pitch_inputs[] = {{"instfreq_features", &*instfreq}, {"corr_diff", &*diff}};
    auto pitch = b.pitch.run(pitch_inputs);
    auto phone_value = core::Value::borrow_f32(phone_in, {1, 128, frames});
    auto logits = core::Value::borrow_f32(logits_in, {1, 448, frames});
    auto energy = core::Value::borrow_f32(b.features.energies, {1, 1, frames});
    auto speaker = core::Value::i64({1}, {1});
    auto formant = core::Value::f32({0.0f}, {1});
    auto shift = core::Value::f32({0.0f}, {1});
    const core::NamedValue acoustic_inputs[] = {{"phone", &*phone_value},       {"pitch_logits", &*logits},
                                                {"energy", &*energy},           {"speaker_id", &*speaker},
                                                {"formant_shift_semitones", &*formant}, {"pitch_shift_semitones", &*shift}};
    auto acoustic = b.acoustic.run(acoustic_inputs);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    if (!phone || !pitch || !acoustic) return state.SkipWithError("a graph run failed");
    ms.push_back(elapsed.count());
  }
  report(state, ms);
}
// The same 300 iterations as the voice benchmark, so both medians and percentiles come from
// equally many timings.
BENCHMARK(BM_BareGraphRuns)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
