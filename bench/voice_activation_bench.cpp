// A library voice made live, against the bare worker load it is built on.
// BM_ActivateVoice: activate_rvc_voice of the generated 440 Hz tone voice, from the call to "ready"
//   (the worker started on the core models, warmed, its backend committed and installed);
//   counter x_bare_load = its time over load_pipeline_in_worker of the same voice and core models
//   with the same worker command, in the same run. The difference is what activation adds: the
//   library read, the model checks and fingerprints, the model-ready cache and the commit.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_activation/voice_loading.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/tests/full_size_model_files.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "platform/paths.h"

namespace kivo::app::voice_activation_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  return options;
}

platform::Paths paths_under(const fs::path& folder) {
  platform::PathEnvironment environment;
  environment.home = folder.string();
  environment.xdg_data_home = (folder / "data").string();
  environment.xdg_state_home = (folder / "state").string();
  environment.xdg_config_home = (folder / "config").string();
  environment.executable = folder / "bin" / "kivo-daze";
  return platform::Paths(environment);
}

void BM_ActivateVoice(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / fmt::format("kivo-voice-activation-bench-{}", ::getpid());
  fs::remove_all(root);
  const fs::path models = root / "models";
  fs::create_directories(models);
  // At the published sizes: voice activation counts a core model only at its size.
  if (auto written = testing::write_full_size_core_models(models, fixture("contentvec_unit12.onnx"),
                                                         fixture("rmvpe_constant.onnx"));
      !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  ::setenv("KIVORVC_MODELS_DIR", models.c_str(), 1);
  const platform::Paths paths = paths_under(root);

  // The library: the tone voice with the facts its probe reports.
  VoiceEntry entry;
  entry.id = "tone";
  entry.name = "Tone";
  entry.model_path = fixture("voice_tone_440.onnx");
  entry.source = VoiceSource::kCustom;
  auto facts = probe_model_via_worker(probe_runtime_resolver(), entry.model_path, worker_options());
  if (!facts) {
    state.SkipWithError(("the probe failed: " + facts.error()).c_str());
    return;
  }
  entry.set_model_facts(*facts);
  VoiceLibrary library;
  library.voices.push_back(entry);
  fs::create_directories(voice_library_path(paths).parent_path());
  if (!save_voice_library(library, voice_library_path(paths))) {
    state.SkipWithError("the library could not be written");
    return;
  }

  LiveVoice live(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  const VoiceLoadContext context{{}, paths, default_voice_load_services(paths, worker_options())};
  WorkerLaunch bare;
  bare.request.runtime = {KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false};
  bare.request.pipeline.pitch_model = (models / "rmvpe.onnx").string();
  bare.request.pipeline.embedder_model = (models / "contentvec.onnx").string();
  bare.request.pipeline.rvc_model = entry.model_path;
  bare.request.pipeline.rvc_version = entry.rvc_version.value_or("v2");
  bare.request.pipeline.target_sr = 48000;
  bare.request.pipeline.gpu_preference = GpuPreference::CpuOnly;
  bare.request.pipeline.execution_backend = ExecutionBackend::Cpu;
  bare.backend_label = ExecutionBackend::Cpu;

  Clock::duration activating{}, loading{};
  for (auto _ : state) {
    auto lease = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
    if (!lease) {
      state.SkipWithError("the voice switch slot is held");
      break;
    }
    auto start = Clock::now();
    auto activated = activate_rvc_voice(live, base::real_clock(), context, nullptr, "tone", std::move(*lease));
    activating += Clock::now() - start;
    if (!activated) {
      state.SkipWithError(("the activation failed: " + activated.error()).c_str());
      break;
    }
    start = Clock::now();
    auto worker = load_pipeline_in_worker(bare, 180s, worker_options());
    loading += Clock::now() - start;
    if (!worker) {
      state.SkipWithError(format_worker_error(worker.error()).c_str());
      break;
    }
  }
  state.counters["activate_ms"] = seconds(activating) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["x_bare_load"] = seconds(activating) / seconds(loading);
  *hold(*live.state().inference_worker) = nullptr;
  ::unsetenv("KIVORVC_MODELS_DIR");
  fs::remove_all(root);
}
BENCHMARK(BM_ActivateVoice)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace kivo::app::voice_activation_bench
