// Overhead of the conversion pipeline over the bare runs of its three models, for one chunk.
//
// Models: the RMVPE-contract fixture for pitch, and generated ContentVec and voice models with the
// real networks' layer widths (tests/fixtures/make_core_models.py --bench), so that the model runs
// weigh what they weigh in a real voice. Each iteration runs, on the same chunk, the three bare
// session runs with inputs prepared beforehand (the baseline), then one one-shot
// `RvcPipeline::convert_chunk`, and times both. Counters: overhead_ratio = pipeline time / sum of
// the bare runs (the cost of padding, tensor building, feature repetition, alignment, locks and
// output decoding), and the real-time factor of each (seconds of audio per second of work).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo-core/pipeline.h"
#include "kivo-core/session.h"
#include "kivo_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kivo::core;

constexpr double kInputRate = 16000.0;
const std::string kPitchModel = std::string(KIVO_CORE_FIXTURE_DIR) + "/rmvpe_constant.onnx";
const std::string kEmbedderModel = std::string(KIVO_CORE_BENCH_MODEL_DIR) + "/bench_contentvec.onnx";
const std::string kVoiceModel = std::string(KIVO_CORE_BENCH_MODEL_DIR) + "/bench_voice.onnx";

template <class T>
T must(RvcResult<T> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    std::abort();
  }
  return std::move(*result);
}

Session open(const std::string& path) {
  return must(create_session(path, ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0));
}

// The three models run directly, with every input tensor built before timing.
struct BareRuns {
  Session pitch = open(kPitchModel);
  Session embedder = open(kEmbedderModel);
  Session voice = open(kVoiceModel);
  std::vector<Value> pitch_inputs;
  std::vector<Value> embedder_inputs;
  std::vector<Value> voice_inputs;

  explicit BareRuns(const std::vector<float>& audio) {
    const auto samples = static_cast<std::int64_t>(audio.size());
    pitch_inputs.push_back(must(Value::f32(audio, {1, samples})));
    pitch_inputs.push_back(must(Value::f32({0.3f}, {1})));
    embedder_inputs.push_back(must(Value::f32(audio, {1, samples})));
    // The pipeline's frame count: the embedder's frames doubled, cut to the pitch frames.
    const std::array<NamedValue, 1> audio_in = {NamedValue{"audio", &embedder_inputs[0]}};
    const auto units = must(embedder.run(audio_in));
    const auto feature_frames = must(units.find("unit12")->read_f32()).shape[1];
    const std::int64_t frames = std::min<std::int64_t>(2 * feature_frames, samples / 160);
    voice_inputs.push_back(must(Value::f32(std::vector<float>(static_cast<std::size_t>(frames) * 768, 0.01f),
                                           {1, frames, 768})));
    voice_inputs.push_back(must(Value::i64({frames}, {1})));
    voice_inputs.push_back(must(Value::i64(std::vector<std::int64_t>(static_cast<std::size_t>(frames), 60), {1, frames})));
    voice_inputs.push_back(must(Value::f32(std::vector<float>(static_cast<std::size_t>(frames), 220.0f), {1, frames})));
    voice_inputs.push_back(must(Value::i64({0}, {1})));
  }

  void run() {
    const std::array<NamedValue, 2> pitch_in = {NamedValue{"waveform", &pitch_inputs[0]},
                                                NamedValue{"threshold", &pitch_inputs[1]}};
    benchmark::DoNotOptimize(must(pitch.run(pitch_in)).size());
    const std::array<NamedValue, 1> embedder_in = {NamedValue{"audio", &embedder_inputs[0]}};
    benchmark::DoNotOptimize(must(embedder.run(embedder_in)).size());
    const std::array<NamedValue, 5> voice_in = {
        NamedValue{"feats", &voice_inputs[0]}, NamedValue{"p_len", &voice_inputs[1]},
        NamedValue{"pitch", &voice_inputs[2]}, NamedValue{"pitchf", &voice_inputs[3]},
        NamedValue{"sid", &voice_inputs[4]}};
    benchmark::DoNotOptimize(must(voice.run(voice_in)).size());
  }
};

void BM_PipelineOverhead(benchmark::State& state) {
  const auto samples = static_cast<std::size_t>(state.range(0));
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.2f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.1f;

  RvcPipelineConfig config;
  config.pitch_model = kPitchModel;
  config.embedder_model = kEmbedderModel;
  config.rvc_model = kVoiceModel;
  config.rvc_version = "v2";
  config.execution_backend = ExecutionBackend::Cpu;
  config.gpu_preference = GpuPreference::CpuOnly;
  auto pipeline = must(RvcPipeline::create(config));
  BareRuns bare(audio);
  bare.run();  // first runs size the runtime's buffers
  must(pipeline->convert_chunk(audio, 0, 0, std::nullopt));

  Clock::duration bare_time{};
  Clock::duration pipeline_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare.run();
    const auto t1 = Clock::now();
    auto out = must(pipeline->convert_chunk(audio, 0, 0, std::nullopt));
    benchmark::DoNotOptimize(out.audio.data());
    const auto t2 = Clock::now();
    bare_time += t1 - t0;
    pipeline_time += t2 - t1;
  }
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  const double pipeline_s = std::chrono::duration<double>(pipeline_time).count();
  const double audio_s = static_cast<double>(samples) / kInputRate * static_cast<double>(state.iterations());
  state.counters["overhead_ratio"] = pipeline_s / bare_s;
  state.counters["bare_realtime_factor"] = audio_s / bare_s;
  state.counters["pipeline_realtime_factor"] = audio_s / pipeline_s;
}
BENCHMARK(BM_PipelineOverhead)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
