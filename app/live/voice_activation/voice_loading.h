#pragma once
// Loading a voice model into a fresh inference worker and making it the live voice.
//
//   VoiceLoadContext context{events, paths, default_voice_load_services(paths)};
//   auto recipe = load_voice_pipeline(live, clock, context, settings, library_voice, {}, std::move(lease));
//   // "requested_backend", "hybrid_cpu_contentvec" or "cpu_fallback"; else the user's text
//
// The load checks the model file and the core models, walks one backend activation attempt
// through its phases, loads and warms the pipeline in a worker on the "model-loader" thread (32 MiB
// stack), retrying a failed GPU load with ContentVec on the CPU (after a ContentVec failure) and
// then wholly on the CPU, and finally commits the warmed worker as the live voice.
//
// This build's runtime has only the CPU backend: a load on it is a CPU load exactly as when the
// user asks for the CPU. The GPU branches run with the seams of VoiceLoadServices.
//
// Threads: a blocking thread (a command's blocking job); never the audio thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/config/marlquist_settings.h"
#include "app/base/config/voice_config.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/voice_activation/backend_attempts.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::size_t kModelLoaderStackBytes = 33'554'432;
inline constexpr std::chrono::seconds kVoiceLoadBudget{180};
inline constexpr std::uint64_t kMinVoiceModelBytes = 1024;
inline constexpr std::uint64_t kMaxVoiceModelBytes = 10'737'418'240;

inline constexpr std::string_view kModelContractMessage =
    "Kivo couldn't prepare this AI voice. Try another voice or send a support report so we can check the model.";

// What the load reaches outside itself; the defaults are the live ones.
struct VoiceLoadServices {
  WorkerLauncher launcher;
  std::function<std::expected<std::filesystem::path, std::string>()> models_dir;
  std::function<std::expected<InferenceRuntimeSelection, std::string>()> select_runtime;
  // The processor and runtime library check.
  std::function<std::expected<void, std::string>()> runtime_gate;
  // The runtime section of the worker's load request for a pipeline on the given backend.
  std::function<std::expected<WorkerRuntimeConfig, std::string>(ExecutionBackend)> worker_runtime;
  // The GPU choice and its provider check for a load that asks for a GPU.
  std::function<std::expected<std::optional<DxgiAdapter>, std::string>(const VoiceConfig&, core::GpuPreference)>
      select_gpu;
  const base::Clock* clock = &base::real_clock();
};

VoiceLoadServices default_voice_load_services(const platform::Paths& paths, WorkerSpawnOptions spawn = {});

struct VoiceLoadContext {
  BackendEventSink events;
  platform::Paths paths;
  VoiceLoadServices services;
};

// The checks of a voice model path; the canonical path, or the reason after "Invalid voice model: ".
std::expected<std::filesystem::path, std::string> validate_voice_model_path(const std::string& path);

// The one reason after "Invalid voice model: " for a path that is neither a library voice's model
// nor a file the user chose in a file dialog. It says nothing of the file, so that the page cannot
// learn from a load whether, or as what, a path exists.
inline constexpr std::string_view kVoiceModelNotAdmittedText = "the model is not a voice of your library";

// The model a load of the session settings may open: the library voice whose model `path` names
// (an entry's model path as stored, or resolved against voices_dir) or a file handed by a file
// dialog, as the path to load; else kVoiceModelNotAdmittedText. Decides by the names alone and
// touches no file but voices.json.
std::expected<std::string, std::string> admit_voice_model_path(const platform::Paths& paths, const std::string& path);

// One loader run: the configuration as built, the initial recipe and reason, and the attempt.
struct VoiceLoaderInput {
  WorkerLoadRequest load;
  std::uint8_t initial_recipe = 0;
  std::optional<ProviderFailureClass> recovery;
  std::uint64_t attempt_id = 0;
  BackendActivationStore store;
  BackendEventSink events;
  WorkerLauncher launcher;
};

struct VoiceLoaderResult {
  std::unique_ptr<InferenceWorkerProcess> worker;
  WorkerLaunch launch;
  std::uint8_t recipe = 0;
  std::optional<ProviderFailureClass> recovery;
};

// Starts a worker and loads `load` into it (180 s).
std::expected<std::unique_ptr<InferenceWorkerProcess>, std::string> activate_voice_in_worker(
    const WorkerLauncher& launcher, const WorkerLaunch& launch);
// One rung: "warming", the load, then sessions_ready and model_ready on the attempt.
std::expected<std::unique_ptr<InferenceWorkerProcess>, std::string> load_voice_attempt(const VoiceLoaderInput& input,
                                                                                      const WorkerLaunch& launch);
// The ladder: as built, then ContentVec on the CPU (after a ContentVec failure), then the CPU.
std::expected<VoiceLoaderResult, std::string> load_voice_with_recovery(const VoiceLoaderInput& input);
// The ladder on the current thread with an escaping exception turned into "Loader thread panicked".
struct VoiceLoaderOutcome {
  std::expected<VoiceLoaderResult, std::string> result = std::unexpected(std::string());
  bool panicked = false;
};
VoiceLoaderOutcome run_voice_loader(const VoiceLoaderInput& input);

// The library's entry, re-read after the warm-up, made the active voice; or a
// "[VOICE_CHANGED_DURING_ACTIVATION] ..." refusal. `previous` receives the active id it replaced.
std::expected<VoiceEntry, std::string> confirm_library_voice_unchanged(const platform::Paths& paths,
                                                                       const VoiceEntry& started,
                                                                       std::optional<std::string>* previous);
// Puts `previous` back as the active voice while `selected` is still the active one.
std::expected<void, std::string> restore_previous_voice_selection(const platform::Paths& paths,
                                                                  const std::string& selected,
                                                                  const std::optional<std::string>& previous);

// The text of a failed load: the contract message for a model-contract failure, else the error.
std::string voice_load_failure_message(const std::string& error);

// For a load that failed because a core model file is no ONNX model (ONNX Runtime could not parse
// it), the text naming that file and its folder with the stage's code: "[CONTENTVEC_SESSION_CREATE_FAILED]
// The AI engine file contentvec.onnx in <folder> is not a valid model. Replace it with the published
// contentvec.onnx."; none for any other failure.
std::optional<std::string> invalid_core_model_message(std::string_view error, const std::filesystem::path& embedder_model,
                                                      const std::filesystem::path& pitch_model);

// "low_dedicated_memory", "lower_memory_gpu" or none, for the chosen adapter among `adapters`.
std::optional<std::string> gpu_selection_notice(const DxgiAdapter& chosen, std::span<const DxgiAdapter> adapters);

std::expected<std::string, std::string> load_voice_pipeline(LiveVoice& live, const base::Clock& clock,
                                                            const VoiceLoadContext& context,
                                                            MarlquistSettings settings,
                                                            std::optional<VoiceEntry> library_voice,
                                                            std::function<void()> control_context,
                                                            VoiceSwitchLease lease);

}  // namespace kivo::app
