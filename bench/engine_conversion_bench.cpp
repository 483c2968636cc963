// The RVC voice's per-block path and its SOLA step.
//
// BM_RvcBlock: `process_realtime_rvc_block` on a 100 ms capture block (4800 samples at 48 kHz,
// block size 1600 at 16 kHz, left context 8000, crossfade 1600) with a worker converting in process
// through the inference core's pipeline over the benchmark models (tests/fixtures/make_core_models.py
// --bench), beside `RvcPipeline::convert_chunk` alone on the same window. Counters:
// overhead_ratio = block time / conversion time (the engine's share: preprocessing, resampling, the
// windows, rate detection, SOLA and the output step), rt_fraction = block time / 100 ms.
//
// BM_SolaStep: one warm SOLA step at 48 kHz (crossfade 1920, search 576, block 4800); rt_fraction =
// time / 100 ms. BM_SolaSearch: the offset search alone (576 offsets over a 1920-sample tail) with
// the fused multiply-add and the scalar score forms; fma_over_scalar = their time ratio,
// rt_fraction = the used form's time / 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "effect_bench_support.h"
#include "kivo-base/clock.h"
#include "kivo-audio/crossfade.h"
#include "kivo-audio/rvc_block.h"
#include "support/pipeline_worker.h"
#include "kivo_test_paths.h"

namespace {

namespace audio = kivo::audio;
namespace core = kivo::core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 4800;  // 100 ms at 48000 Hz
constexpr double kBlockSeconds = 0.1;

core::RvcPipelineConfig bench_voice() {
  core::RvcPipelineConfig config;
  config.pitch_model = std::string(KIVO_CORE_FIXTURE_DIR) + "/rmvpe_constant.onnx";
  config.embedder_model = std::string(KIVO_CORE_BENCH_MODEL_DIR) + "/bench_contentvec.onnx";
  config.rvc_model = std::string(KIVO_CORE_BENCH_MODEL_DIR) + "/bench_voice.onnx";
  config.rvc_version = "v2";
  config.execution_backend = core::ExecutionBackend::Cpu;
  config.gpu_preference = core::GpuPreference::CpuOnly;
  return config;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RvcBlock(benchmark::State& state) {
  auto worker = audio::testing::PipelineWorker::open(bench_voice());
  if (!worker) {
    state.SkipWithError(worker.error().c_str());
    return;
  }
  kivo::base::ManualClock clock;
  audio::RealtimeStateHandles handles;
  handles.config.block_size = 1600;
  handles.config.extra_samples = 8000;
  handles.config.crossfade_samples = 1600;
  handles.clock = &clock;
  auto rt = audio::build_realtime_state(std::move(handles));
  rt->shared->preprocessing_settings.noise_suppression.store(false);
  rt->shared->conversion_enabled.store(true);
  auto slot = std::make_shared<audio::WorkerSlot>(*worker);
  std::uint32_t consecutive_errors = 0;
  std::uint32_t model_rate = 40000;
  const std::vector<float> audio_in = kivo::bench::voice_like_audio();

  std::size_t offset = 0;
  auto run_block = [&] {
    audio::RvcBlockContext context;
    context.block.assign(audio_in.begin() + static_cast<std::ptrdiff_t>(offset),
                         audio_in.begin() + static_cast<std::ptrdiff_t>(offset + kBlock));
    offset = (offset + kBlock) % (audio_in.size() - kBlock);
    context.state = rt.get();
    context.consecutive_errors = &consecutive_errors;
    context.model_rate_reported = &model_rate;
    context.worker = slot;
    context.block_size = 1600;
    auto outcome = audio::process_realtime_rvc_block(context);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
      std::abort();
    }
    if (context.fallback_silence) audio::reset_output_path(*rt);
  };
  for (int i = 0; i < 3; ++i) run_block();  // the model rate is corrected, the windows fill

  Clock::duration block_time{};
  Clock::duration convert_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run_block();
    const auto t1 = Clock::now();
    const std::vector<float> window = *rt->shared->rolling_input_16k.lock();
    const auto t2 = Clock::now();
    auto converted = (*worker)->pipeline().convert_chunk(window, 0, 0, std::nullopt);
    benchmark::DoNotOptimize(converted);
    block_time += t1 - t0;
    convert_time += Clock::now() - t2;
  }
  state.counters["overhead_ratio"] = seconds(block_time) / seconds(convert_time);
  state.counters["rt_fraction"] = seconds(block_time) / static_cast<double>(state.iterations()) / kBlockSeconds;
  audio::drop_realtime_state(std::move(rt));
}
BENCHMARK(BM_RvcBlock)->Unit(benchmark::kMillisecond)->Iterations(10);

std::vector<float> converted_block(std::size_t n) {
  const std::vector<float> voice = kivo::bench::voice_like_audio();
  return {voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(n)};
}

void BM_SolaStep(benchmark::State& state) {
  kivo::base::ManualClock clock;
  audio::RealtimeStateHandles handles;
  handles.config.crossfade_samples = 1920;
  handles.config.target_sample_rate = 48000;
  handles.clock = &clock;
  auto rt = audio::build_realtime_state(std::move(handles));
  const std::vector<float> output = converted_block(kBlock + 1920 + 576);
  std::vector<float> emitted;
  audio::sola_crossfade(*rt, output, kBlock, 48000, 48000, emitted);  // warm: tail kept
  benchmark::DoNotOptimize(emitted.data());
  Clock::duration total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    audio::sola_crossfade(*rt, output, kBlock, 48000, 48000, emitted);
    total += Clock::now() - t0;
    benchmark::DoNotOptimize(emitted.data());
  }
  state.counters["rt_fraction"] = seconds(total) / static_cast<double>(state.iterations()) / kBlockSeconds;
  audio::drop_realtime_state(std::move(rt));
}
BENCHMARK(BM_SolaStep)->Unit(benchmark::kMicrosecond);

template <class Score>
float search(const std::vector<float>& region, const std::vector<float>& tail, Score score) {
  float best = -3.4028235e38f;
  for (std::size_t k = 0; k < 576; ++k) {
    const audio::SolaScoreParts parts = score(std::span<const float>(region).subspan(k, tail.size()), tail);
    best = std::max(best, parts.dot / parts.norm);
  }
  return best;
}

void BM_SolaSearch(benchmark::State& state) {
  if (!audio::sola_fma_available()) {
    state.SkipWithError("no 256-bit fused multiply-add on this processor");
    return;
  }
  const std::vector<float> region = converted_block(1920 + 576);
  const std::vector<float> tail = converted_block(1920);
  Clock::duration fma{};
  Clock::duration scalar{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(search(region, tail, audio::sola_dot_and_norm_fma));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(search(region, tail, audio::sola_dot_and_norm_scalar));
    scalar += Clock::now() - t1;
    fma += t1 - t0;
  }
  state.counters["fma_over_scalar"] = seconds(fma) / seconds(scalar);
  state.counters["rt_fraction"] = seconds(fma) / static_cast<double>(state.iterations()) / kBlockSeconds;
}
BENCHMARK(BM_SolaSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
