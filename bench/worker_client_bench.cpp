// The live block's way to the worker and back, against the same work without the hop.
// BM_ConvertBlockViaWorker: convert_block_via_worker (kind 9) of a live-sized window (6144-sample
//   block, 4096 extra, 4096 crossfade at 16 kHz) through the real kivo-daze worker over the echo
//   fixtures; counter x_in_process = its time over RvcPipeline::convert_chunk of the same window
//   with the same models in this process, in the same run; counter ping_ms = a ping carrying as
//   many bytes as the request, the channel's own share of the difference.
// BM_BridgeHop: one job pushed to "rvc-bridge" and its result received, the client answering at
//   once; counter x_direct = its time over calling that client directly, in the same run.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/rvc_bridge/rvc_bridge.h"
#include "kivo-base/clock.h"
#include "kivo_test_paths.h"
#include "kivo-core/pipeline.h"

namespace kivo::app::worker_client_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sizes are in samples at 16 kHz: the block is 6144 / 16000 = 0.384 s of new audio, and the whole
// window is 6144 + 4096 + 4096 = 14336 samples, or 0.896 s.
constexpr std::uint64_t kBlock = 6144;
constexpr std::uint64_t kExtra = 4096;
constexpr std::uint64_t kCrossfade = 4096;
constexpr std::size_t kWindow = kBlock + kExtra + kCrossfade;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

// Must name the same models, version and CPU backend as echo_config(); otherwise x_in_process
// would compare two different workloads instead of the cost of the hop.
WorkerLaunch echo_launch() {
  WorkerLaunch launch;
  launch.request.runtime = {KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false};
  launch.request.pipeline.pitch_model = fixture("rmvpe_constant.onnx");
  launch.request.pipeline.embedder_model = fixture("contentvec_unit12.onnx");
  launch.request.pipeline.rvc_model = fixture("voice_okada_480.onnx");
  launch.request.pipeline.rvc_version = "v2";
  launch.request.pipeline.target_sr = 48000;
  launch.request.pipeline.gpu_preference = GpuPreference::CpuOnly;
  launch.request.pipeline.execution_backend = ExecutionBackend::Cpu;
  // The warmup sizes are the ones the measured window is built from, so they have to change
  // together with it.
  launch.request.warmup = {static_cast<std::uint32_t>(kBlock), static_cast<std::uint32_t>(kExtra),
                         static_cast<std::uint32_t>(kCrossfade)};
  launch.backend_label = ExecutionBackend::Cpu;
  return launch;
}

core::RvcPipelineConfig echo_config() {
  core::RvcPipelineConfig config;
  config.pitch_model = fixture("rmvpe_constant.onnx");
  config.embedder_model = fixture("contentvec_unit12.onnx");
  config.rvc_model = fixture("voice_okada_480.onnx");
  config.rvc_version = "v2";
  config.execution_backend = core::ExecutionBackend::Cpu;
  config.gpu_preference = core::GpuPreference::CpuOnly;
  return config;
}

// Loads both pipelines before the loop, so model loading stays out of the sums. Each pass then
// times the worker conversion, the ping and the in-process conversion back to back, so a change in
// machine load tends to touch all three alike.
void BM_ConvertBlockViaWorker(benchmark::State& state) {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  auto worker = load_pipeline_in_worker(echo_launch(), 180s, options);
  if (!worker) {
    state.SkipWithError(format_worker_error(worker.error()).c_str());
    return;
  }
  // Takes over the worker loaded above, leaving `worker` moved-from. The launcher gets the same
  // spawn options as that first load.
  InferenceWorkerClient client(std::move(*worker), echo_launch(), default_worker_launcher(options), base::real_clock());
  auto pipeline = core::RvcPipeline::create(echo_config());
  if (!pipeline) {
    state.SkipWithError("the in-process pipeline did not load");
    return;
  }
  std::vector<float> window(kWindow);
  // A square wave of amplitude 0.1 with a period of 160 samples, 100 Hz at 16 kHz: samples 0 to 79
  // are +0.1, 80 to 159 are -0.1.
  for (std::size_t i = 0; i < kWindow; ++i) window[i] = 0.1f * static_cast<float>((i % 160) < 80 ? 1 : -1);
  const audio::WorkerConvertRequest request{true, window, 0, 0, 0.0f, kExtra, kBlock};
  // Repeats the request's kExtra and kBlock, so the in-process pipeline is given the same
  // streaming hint as the worker.
  const core::StreamingHint hint{.reuse_samples = kExtra, .advance_samples = kBlock};
  Clock::duration through_worker{}, in_process{}, ping{};
  // 14336 floats of 4 bytes are 57344 bytes, plus the request header. Built once here, so filling
  // it is not timed.
  const Bytes ping_payload(kWindow * sizeof(float) + kWorkerAudioRequestHeaderBytes, 1);
  for (auto _ : state) {
    auto start = Clock::now();
    auto converted = client.convert_block_via_worker(request);
    through_worker += Clock::now() - start;
    if (!std::holds_alternative<audio::ConvertedAudio::Float>(converted.value)) {
      state.SkipWithError("the worker did not convert");
      break;
    }
    benchmark::DoNotOptimize(converted);
    start = Clock::now();
    {
      // `slot` lives only inside these braces, so it is gone before the next pass converts through
      // the same client.
      auto slot = client.shares().slot->lock();
      benchmark::DoNotOptimize((*slot)->active->channel->request(kWorkerPing, ping_payload, 5s));
    }
    ping += Clock::now() - start;
    start = Clock::now();
    auto direct = (*pipeline)->convert_chunk(window, 0, 0, hint);
    in_process += Clock::now() - start;
    if (!direct) {
      state.SkipWithError("the in-process pipeline did not convert");
      break;
    }
    benchmark::DoNotOptimize(direct);
  }
  state.counters["ping_ms"] = seconds(ping) * 1000.0 / static_cast<double>(state.iterations());
  // A ratio of sums, so the iteration count cancels out: 100 ms against 80 ms per pass gives 1.25.
  state.counters["x_in_process"] = seconds(through_worker) / seconds(in_process);
  // Mean conversion time over the block's 0.384 s: 96 ms gives 0.25, and above 1 the worker falls
  // behind live audio.
  state.counters["rtf"] = seconds(through_worker) / static_cast<double>(state.iterations()) /
                          (static_cast<double>(kBlock) / 16000.0);
}

// Answers every block with its own samples.
class ImmediateClient final : public audio::InferenceWorkerClient {
 public:
  // The answer owns a copy of the samples, so it does not depend on the request's storage. The
  // class has no state, so the bridge and the direct call can share one instance.
  audio::ConvertedAudio convert_block_via_worker(const audio::WorkerConvertRequest& request) override {
    return {audio::ConvertedAudio::Float{std::vector<float>(request.samples.begin(), request.samples.end())}};
  }
  std::unique_ptr<audio::WorkerFault> take_pending_fault() override { return nullptr; }
  std::uint32_t reported_model_rate() const override { return 48000; }
};

// The hop's time covers filling the job, pushing it, waiting for the result and handing the result
// back to the bridge state. The direct time covers building the request and calling the client on
// this thread.
void BM_BridgeHop(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto client = std::make_shared<ImmediateClient>();
  auto audio_wake = std::make_shared<WakeToken>(base::real_clock());
  auto bridge = RvcBridgeHandle::start({}, audio_wake);
  if (!bridge) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  audio::BridgeState bridge_state;
  // The first pass moves `spare` out and dereferences it unchecked, so this has to come before the
  // loop.
  prepare_bridge_state(bridge_state, *bridge);
  const std::vector<float> block(size, 0.25f);
  Clock::duration hop{}, direct{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto job = std::move(bridge_state.spare);
    job->job_kind = audio::kBridgeConvertJob;
    job->float_output = true;
    job->worker = client;
    job->samples.assign(block.begin(), block.end());
    // A truthy return means the job was refused, and no result is then awaited.
    if ((*bridge)->push_bridge_job(std::move(job))) {
      state.SkipWithError("job refused");
      break;
    }
    // The deadline is an absolute time on the real clock, five seconds from now, so a lost result
    // ends the run instead of hanging it.
    auto result = (*bridge)->recv_bridge_result(base::real_clock().now_monotonic() + 5s);
    if (!result) {
      state.SkipWithError("no result");
      break;
    }
    benchmark::DoNotOptimize(result->audio);
    // Each pass has emptied `spare` by now, and the next one needs it filled again. It stays
    // inside the timed span as part of the round trip.
    audio::replace_bridge_state(bridge_state, std::move(result));
    hop += Clock::now() - start;

    start = Clock::now();
    // Zero and block.size() stand where the other benchmark passes kExtra and kBlock: no extra
    // samples, the whole block is new.
    const audio::WorkerConvertRequest request{true, block, 0, 0, 0.0f, 0, block.size()};
    auto answer = client->convert_block_via_worker(request);
    benchmark::DoNotOptimize(client->take_pending_fault());
    benchmark::DoNotOptimize(client->reported_model_rate());
    benchmark::DoNotOptimize(answer);
    direct += Clock::now() - start;
  }
  state.counters["x_direct"] = seconds(hop) / seconds(direct);
  // Drops the endpoint while `bridge` is still alive; the loop's error breaks pass through here
  // too.
  bridge_state.endpoint.reset();
}

}  // namespace kivo::app::worker_client_bench

// Wall time is used because the conversion runs in another process, which this thread's CPU time
// would miss. The reported time per iteration spans all three measured steps, so the counters
// carry the comparison.
BENCHMARK(kivo::app::worker_client_bench::BM_ConvertBlockViaWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(kivo::app::worker_client_bench::BM_BridgeHop)->Arg(128)->Arg(480)->Arg(960)->Unit(benchmark::kMicrosecond)->UseRealTime();
