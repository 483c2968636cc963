// A studio conversion's AI stage against the worker's own work on the same audio.
// BM_StudioConvertAiStage: convert_studio_file of a 60 s 48 kHz WAV with the AI voice alone (the
//   generated tone voice on the real kivo-daze worker), per iteration; counters: fresh_worker_s = a
//   clean session's worker load on its own (part of every conversion, reported apart), bare_s = the
//   same worker converting the same audio at 16 kHz in one bare file-window request, and
//   x_bare = (conversion - fresh worker load) / bare, in the same run.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/inference/inference_protocol/worker_channel.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/speech/offline_voice/offline_conversion.h"
#include "app/speech/offline_voice/offline_resample.h"
#include "app/speech/studio/studio_conversion.h"
#include "app/speech/studio/studio_state.h"
#include "app/speech/studio/studio_workspace.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/uuid.h"
#include "kivo_test_paths.h"
#include "platform/paths.h"

namespace kivo::app::studio_convert_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

// Describes the worker to start, with all three models taken from the fixture folder. The
// benchmark uses one such description both for the first load and for the client, so the two can't
// drift apart.
WorkerLaunch tone_launch() {
  WorkerLaunch launch;
  launch.request.runtime = {KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false};
  launch.request.pipeline.pitch_model = fixture("rmvpe_constant.onnx");
  launch.request.pipeline.embedder_model = fixture("contentvec_unit12.onnx");
  launch.request.pipeline.rvc_model = fixture("voice_tone_440.onnx");
  launch.request.pipeline.rvc_version = "v2";
  launch.request.pipeline.target_sr = 48000;
  // The CPU is named in the preference, the backend and the launch label; change the three
  // together.
  launch.request.pipeline.gpu_preference = GpuPreference::CpuOnly;
  launch.request.pipeline.execution_backend = ExecutionBackend::Cpu;
  launch.request.warmup = {6144, 4096, 4096};
  launch.backend_label = ExecutionBackend::Cpu;
  return launch;
}

// Setup runs in dependency order: workspace, input file, loaded worker, live state, then the
// client placed in that state. The conversion is given `live`, while the bare request goes
// straight to the same client, so both measure one worker setup.
void BM_StudioConvertAiStage(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-studio-bench-" + base::uuid_v4());
  platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.xdg_state_home = (home / "state").string();
  environment.xdg_config_home = (home / "config").string();
  environment.executable = home / "bin" / "kivo-daze";
  const platform::Paths paths(environment);
  // The workspace supplies the `inputs` folder, so it is prepared before the WAV is written there.
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return state.SkipWithError(workspace.error().c_str());

  // 60 s of mono at 48 kHz is 2,880,000 samples. At 220 Hz one period lasts about 218 of them.
  std::vector<float> tone(60 * 48000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
  }
  const fs::path input = workspace->inputs / "bench.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
  // With one channel a frame is one float, so the vector's size is also the frame count.
  sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
  sf_close(file);

  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  const WorkerLaunch launch = tone_launch();
  // Loading ahead of the loop keeps this first start, which may take up to 180 s, out of every
  // measured sum.
  auto worker = load_pipeline_in_worker(launch, std::chrono::seconds(180), options);
  if (!worker) return state.SkipWithError(format_worker_error(worker.error()).c_str());
  LiveVoice live(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  // Built from two members of the live state, so `live` has to be declared first; it is then also
  // destroyed after `studio`.
  StudioState studio(live.state().studio_conversion_active, live.state().studio_recording);
  // The loaded worker is moved into the client, so `worker` must not be used from here on. The
  // launcher gets the same spawn options as the first load.
  auto client =
      std::make_shared<InferenceWorkerClient>(std::move(*worker), launch, default_worker_launcher(options), base::real_clock());
  *hold(*live.state().inference_worker) = client;

  const StudioConversionRequest request{.input_path = input.string(), .use_rvc = true, .output_format = "wav"};
  // Resampled once outside the loop, so `bare` holds no resampling time. The result is about
  // 960,000 samples.
  const auto at_16k = resample_offline(tone, 48000, 16000);
  Clock::duration converting{};
  Clock::duration fresh{};
  Clock::duration bare{};
  for (auto _ : state) {
    // This call is the only large step the benchmark's own timer sees; the reference measurements
    // below run while it is paused.
    const auto began = Clock::now();
    auto done = convert_studio_file(studio, live, paths, {}, request);
    converting += Clock::now() - began;
    if (!done) return state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    const auto loading = Clock::now();
    // Timed separately so that the load can be subtracted from the conversion. It also comes
    // before the bare request, which therefore starts on a clean session as well.
    if (auto clean = prepare_clean_worker_session(*client); !clean) return state.SkipWithError(clean.error().c_str());
    fresh += Clock::now() - loading;
    const auto requesting = Clock::now();
    auto once = client->convert_file_window_via_worker(*at_16k, 0, 0, std::chrono::seconds(600));
    bare += Clock::now() - requesting;
    if (!once) return state.SkipWithError(once.error().c_str());
    // Each output is deleted while the timer is paused, so results don't pile up between
    // iterations.
    fs::remove(done->output_path);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fresh_worker_s"] = seconds(fresh) / n;
  state.counters["bare_s"] = seconds(bare) / n;
  // The sums cover the same iterations, so no division by `n` is needed. With 14 s converting, 4 s
  // loading and 8 s bare, the result is (14 - 4) / 8 = 1.25.
  state.counters["x_bare"] = (seconds(converting) - seconds(fresh)) / seconds(bare);
  *hold(*live.state().inference_worker) = nullptr;
  // The input, the workspace and everything else under the temporary home go at once, after the
  // client has been taken out of the live state.
  fs::remove_all(home);
}
BENCHMARK(BM_StudioConvertAiStage)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace kivo::app::studio_convert_bench
