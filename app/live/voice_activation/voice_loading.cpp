#include "app/live/voice_activation/voice_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/gpu_runtime/runtime_setup/provider_readiness.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/gpu/gpu_selection.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_runtime/model_ready_cache.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/runtime_package/runtime_activation_marker.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "platform/picked_files.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

auto loading_log() { return base::logger("app.voice_activation"); }

void emit(const BackendEventSink& events, std::string event, base::json::Value payload) {
  if (events) events(std::move(event), std::move(payload));
}

void emit_stage(const BackendEventSink& events, std::string_view stage) {
  emit(events, "model-load-stage", base::json::Value(std::string(stage)));
}

void emit_model_compiling(const BackendEventSink& events, bool compiling) {
  emit(events, "model-compiling", base::json::Value(compiling));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view backend_label(core::ExecutionBackend backend) {
  switch (backend) {
    case core::ExecutionBackend::Auto:
      return "Auto";
    case core::ExecutionBackend::Cpu:
      return "CPU";
    case core::ExecutionBackend::DirectMl:
      return "DirectML";
    case core::ExecutionBackend::Cuda:
      return "CUDA";
    case core::ExecutionBackend::CoreMl:
      return "CoreML";
  }
  return "Auto";
}

std::string_view preference_word(core::GpuPreference preference) {
  switch (preference) {
    case core::GpuPreference::Required:
      return "required";
    case core::GpuPreference::Preferred:
      return "preferred";
    case core::GpuPreference::CpuOnly:
      return "cpu_only";
  }
  return "required";
}

bool metadata_readable(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The whole configuration on the CPU, as the last rung and the client's fallback run it: on the
// base runtime, so that a package whose GPU load failed is not what the recovery runs on.
WorkerLaunch cpu_launch(WorkerLaunch launch) {
  launch.request.runtime.use_optional_runtime = false;
  launch.request.pipeline.gpu_preference = core::GpuPreference::CpuOnly;
  launch.request.pipeline.execution_backend = core::ExecutionBackend::Cpu;
  launch.request.pipeline.embedder_execution_backend.reset();
  launch.request.pipeline.pitch_execution_backend.reset();
  launch.request.pipeline.rvc_execution_backend.reset();
  launch.request.expected_gpu.reset();
  launch.backend_label = core::ExecutionBackend::Cpu;
  return launch;
}

// Only DirectML names its device by the adapter's index, so only a pipeline with a model on
// DirectML asks the worker to confirm the adapter; a CUDA device is named by its ordinal, and its
// worker reports no adapter.
bool runs_a_model_on_directml(const WirePipelineConfig& pipeline) {
  const auto on_directml = [&](const std::optional<core::ExecutionBackend>& backend) {
    return backend.value_or(pipeline.execution_backend) == core::ExecutionBackend::DirectMl;
  };
  return on_directml(pipeline.pitch_execution_backend) || on_directml(pipeline.embedder_execution_backend) ||
         on_directml(pipeline.rvc_execution_backend);
}

base::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value();
}

// What the warm-up on the optional runtime package means for it: the first activation committed
// after the requested recipe, the package quarantined when only the CPU recipe ran.
void settle_optional_runtime(std::uint8_t recipe, const fs::path& packs_dir, const InferenceRuntimeSelection& selection,
                             std::optional<RuntimeActivationAttemptGuard>& marker) {
  if (recipe == 0) {
    if (!marker) return;
    if (selection.package_version && *selection.package_version == marker->record().package_version) {
      auto active = complete_runtime_activation_attempt(std::move(*marker), *selection.package_version);
      marker.reset();
      if (active) {
        loading_log()->info("Optional NVIDIA runtime activated after selected voice warmup: package={}",
                            *selection.package_version);
      } else {
        loading_log()->warn("Optional NVIDIA runtime warmup succeeded but activation state was not committed: {}",
                            active.error());
      }
      return;
    }
    loading_log()->warn("Optional NVIDIA runtime warmup succeeded but package identity changed before activation");
    marker.reset();
    return;
  }
  if (recipe != 2) return;
  const fs::path state_path = packs_dir / kRuntimeStateFileName;
  std::expected<RuntimeSelectionState, std::string> saved = [&]() -> std::expected<RuntimeSelectionState, std::string> {
    auto state = RuntimeSelectionState::load(state_path);
    if (!state) return std::unexpected(state.error().text());
    auto quarantined = quarantine_runtime_for_cuda_voice_fallback(*state);
    if (!quarantined) return quarantined;
    return persist_runtime_selection_state(state_path, *std::move(quarantined));
  }();
  if (saved) {
    loading_log()->warn("Optional NVIDIA runtime fell back to CPU and will return to base DirectML after restart");
  } else {
    loading_log()->warn("Optional NVIDIA runtime fell back to CPU but quarantine could not be persisted: {}",
                        saved.error());
  }
}

}  // namespace

VoiceLoadServices default_voice_load_services(const platform::Paths& paths, WorkerSpawnOptions spawn) {
  VoiceLoadServices services;
  services.launcher = default_worker_launcher(spawn);
  services.clock = spawn.clock;
  services.models_dir = [paths]() { return process_models_dir(paths); };
  services.select_runtime = []() -> std::expected<InferenceRuntimeSelection, std::string> {
    auto selection = select_inference_runtime();
    if (!selection) return std::unexpected(selection.error());
    return **selection;
  };
  services.runtime_gate = []() { return ensure_ai_voice_runtime(cpu_feature_mask(), process_runtime_selector()); };
  services.worker_runtime = [](ExecutionBackend backend) { return resolve_onnxruntime_library(backend); };
  // The base runtime runs on the CPU, so only the optional runtime package's CUDA load asks for a
  // GPU: the configured or the largest adapter whose provider readiness is proven.
  services.select_gpu = [](const VoiceConfig& voice,
                           core::GpuPreference preference) -> std::expected<std::optional<DxgiAdapter>, std::string> {
    const auto adapters = enumerate_gpu_adapters();
    return auto_select_gpu(voice, adapters, [](const DxgiAdapter& adapter) { return map_runtime_devices(adapter); },
                           preference);
  };
  return services;
}

std::expected<fs::path, std::string> validate_voice_model_path(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("Model path cannot be empty"));
  const fs::path path(text);
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(fmt::format("File not found: {}", text));
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0) {
    return std::unexpected(std::string("Invalid file type: expected .onnx extension"));
  }
  const std::string extension = name.substr(dot + 1);
  if (lower(extension) != "onnx") return std::unexpected(fmt::format("Invalid file type: expected .onnx, got .{}", extension));
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(invalid_path_message(error.message()));
  if (!fs::is_regular_file(canonical, error)) return std::unexpected(std::string("Path is not a file"));
  struct stat sized{};
  if (::stat(canonical.c_str(), &sized) == 0) {
    const auto size = static_cast<std::uint64_t>(sized.st_size);
    if (size < kMinVoiceModelBytes) return std::unexpected(std::string("File too small to be a valid ONNX model"));
    if (size > kMaxVoiceModelBytes) {
      return std::unexpected(std::string("File too large (>10GB) to be a valid ONNX model"));
    }
  }
  loading_log()->info("Validated voice model path: {}", canonical.string());
  return canonical;
}

std::expected<std::string, std::string> admit_voice_model_path(const platform::Paths& paths, const std::string& text) {
  // An empty path keeps its own answer from validate_voice_model_path: it names no file.
  if (text.empty()) return text;
  const fs::path wanted = fs::path(text).lexically_normal();
  if (platform::was_picked(wanted, platform::PickedFor::kReading)) return text;
  const fs::path folder = voices_dir(paths);
  const VoiceLibrary library = load_voice_library_locked(paths);
  for (const VoiceEntry& entry : library.voices) {
    if (entry.model_path.empty()) continue;
    const fs::path stored(entry.model_path);
    const fs::path resolved = (stored.is_relative() ? folder / stored : stored).lexically_normal();
    if (wanted == resolved || wanted == stored.lexically_normal()) return resolved.string();
  }
  return std::unexpected(std::string(kVoiceModelNotAdmittedText));
}

std::expected<std::unique_ptr<InferenceWorkerProcess>, std::string> activate_voice_in_worker(
    const WorkerLauncher& launcher, const WorkerLaunch& launch) {
  auto loaded = launcher(launch, kVoiceLoadBudget);
  if (!loaded) return std::unexpected(format_worker_error(loaded.error()));
  return std::move(*loaded);
}

std::expected<std::unique_ptr<InferenceWorkerProcess>, std::string> load_voice_attempt(const VoiceLoaderInput& input,
                                                                                      const WorkerLaunch& launch) {
  emit_stage(input.events, "warming");
  auto worker = activate_voice_in_worker(input.launcher, launch);
  if (!worker) return worker;
  for (BackendActivationPhase phase : {BackendActivationPhase::kSessionsReady, BackendActivationPhase::kModelReady}) {
    auto advanced = advance_backend_activation_phase(input.store, input.attempt_id, phase);
    if (!advanced) {
      (*worker)->terminate();
      return std::unexpected(fmt::format("Backend activation state error: {}", advanced.error()));
    }
    emit_backend_activation_changed(input.events, *advanced);
  }
  return worker;
}

std::expected<VoiceLoaderResult, std::string> load_voice_with_recovery(const VoiceLoaderInput& input) {
  WorkerLaunch first{input.load, input.load.pipeline.execution_backend};
  auto loaded = load_voice_attempt(input, first);
  if (loaded) return VoiceLoaderResult{std::move(*loaded), first, input.initial_recipe, input.recovery};
  const std::string first_error = loaded.error();
  if (input.load.pipeline.gpu_preference == core::GpuPreference::CpuOnly) return std::unexpected(first_error);

  loading_log()->warn("Requested GPU pipeline failed warmup: {}", first_error);
  const ProviderFailureClass failure = classify_pipeline_failure(first_error);
  if (is_model_contract_failure(first_error)) return std::unexpected(first_error);

  if (is_contentvec_failure(first_error)) {
    WorkerLaunch hybrid = first;
    hybrid.request.pipeline.embedder_execution_backend = core::ExecutionBackend::Cpu;
    loading_log()->info("Retrying voice pipeline with CPU ContentVec and GPU pitch/RVC");
    auto retried = load_voice_attempt(input, hybrid);
    if (retried) return VoiceLoaderResult{std::move(*retried), hybrid, 1, failure};
    loading_log()->warn("Hybrid CPU ContentVec pipeline failed: {}", retried.error());
  }

  WorkerLaunch cpu = cpu_launch(first);
  loading_log()->info("Retrying complete voice pipeline on CPU");
  auto last = load_voice_attempt(input, cpu);
  if (last) return VoiceLoaderResult{std::move(*last), cpu, 2, failure};
  return std::unexpected(fmt::format("{} | Automatic CPU recovery also failed: {}", first_error, last.error()));
}

VoiceLoaderOutcome run_voice_loader(const VoiceLoaderInput& input) {
  VoiceLoaderOutcome outcome;
  try {
    outcome.result = load_voice_with_recovery(input);
  } catch (...) {
    outcome.panicked = true;
    outcome.result = std::unexpected(std::string("Loader thread panicked"));
  }
  return outcome;
}

std::expected<VoiceEntry, std::string> confirm_library_voice_unchanged(const platform::Paths& paths,
                                                                       const VoiceEntry& started,
                                                                       std::optional<std::string>* previous) {
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const fs::path file = voice_library_path(paths);
  VoiceLibrary library = load_voice_library(file);
  auto found = std::find_if(library.voices.begin(), library.voices.end(),
                            [&](const VoiceEntry& entry) { return entry.id == started.id; });
  if (found == library.voices.end()) {
    return std::unexpected(std::string("[VOICE_CHANGED_DURING_ACTIVATION] Voice was removed"));
  }
  fs::path model(found->model_path);
  if (model.is_relative()) model = voices_dir(paths) / model;
  if (*found != started) {
    return std::unexpected(std::string("[VOICE_CHANGED_DURING_ACTIVATION] Voice metadata changed during warmup"));
  }
  if (!metadata_readable(model)) {
    return std::unexpected(std::string("[VOICE_CHANGED_DURING_ACTIVATION] Voice model was removed during warmup"));
  }
  if (previous) *previous = library.active_voice_id;
  if (library.active_voice_id != found->id) {
    library.active_voice_id = found->id;
    if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  }
  return *found;
}

std::expected<void, std::string> restore_previous_voice_selection(const platform::Paths& paths,
                                                                  const std::string& selected,
                                                                  const std::optional<std::string>& previous) {
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const fs::path file = voice_library_path(paths);
  VoiceLibrary library = load_voice_library(file);
  if (library.active_voice_id != selected) {
    return std::unexpected(std::string("Voice selection changed before activation rollback completed"));
  }
  if (previous == selected) return {};
  library.active_voice_id = previous;
  if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  return {};
}

std::optional<std::string> invalid_core_model_message(std::string_view error, const fs::path& embedder_model,
                                                      const fs::path& pitch_model) {
  // ONNX Runtime's words for a file that is no ONNX model at all (a download page, a truncated or
  // foreign file of the right size).
  if (error.find("Protobuf parsing failed") == std::string_view::npos &&
      error.find("INVALID_PROTOBUF") == std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path* file = nullptr;
  std::string_view code;
  if (error.find("[CONTENTVEC_SESSION_CREATE_FAILED]") != std::string_view::npos) {
    file = &embedder_model;
    code = "CONTENTVEC_SESSION_CREATE_FAILED";
  } else if (error.find("[PITCH_SESSION_CREATE_FAILED]") != std::string_view::npos) {
    file = &pitch_model;
    code = "PITCH_SESSION_CREATE_FAILED";
  }
  if (file == nullptr) return std::nullopt;
  return fmt::format("[{}] The AI engine file {} in {} is not a valid model. Replace it with the published {}.", code,
                     file->filename().string(), file->parent_path().string(), file->filename().string());
}

std::string voice_load_failure_message(const std::string& error) {
  return is_model_contract_failure(error) ? std::string(kModelContractMessage) : error;
}

std::optional<std::string> gpu_selection_notice(const DxgiAdapter& chosen, std::span<const DxgiAdapter> adapters) {
  if (chosen.vram_mb <= 512) return "low_dedicated_memory";
  for (const DxgiAdapter& other : adapters) {
    if (!other.is_software && !other.is_virtual && other.vram_mb > chosen.vram_mb) return "lower_memory_gpu";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> load_voice_pipeline(LiveVoice& live, const base::Clock& clock,
                                                            const VoiceLoadContext& context,
                                                            MarlquistSettings settings,
                                                            std::optional<VoiceEntry> library_voice,
                                                            std::function<void()> control_context,
                                                            VoiceSwitchLease lease) {
  using Failure = std::unexpected<std::string>;
  const BackendEventSink& events = context.events;
  const VoiceLoadServices& services = context.services;
  if (live.state().studio_conversion_active->load()) {
    return Failure("Wait for the Studio conversion to finish before changing voices.");
  }
  if (!settings.rvc_model_path) return Failure("Voice model path not set");
  // A library voice's settings name its own model; a reload of the session settings opens only
  // what the library or a file dialog vouches for.
  std::string model_text = *settings.rvc_model_path;
  if (!library_voice) {
    auto admitted = admit_voice_model_path(context.paths, model_text);
    if (!admitted) return Failure("Invalid voice model: " + admitted.error());
    model_text = *std::move(admitted);
  }
  auto model = validate_voice_model_path(model_text);
  if (!model) return Failure("Invalid voice model: " + model.error());

  auto models_dir = services.models_dir();
  if (!models_dir) return Failure(models_dir.error());
  const bool crepe = lower(settings.pitch_type) == "crepe";
  const std::array<CoreModelFile, 2> core_files{kContentVecModelFile, crepe ? kCrepeModelFile : kRmvpeModelFile};
  const fs::path embedder_model = *models_dir / core_files[0].filename;
  const fs::path pitch_model = *models_dir / core_files[1].filename;
  if (const auto missing = core_model_files_missing(*models_dir, core_files); !missing.empty()) {
    return Failure(core_models_missing_text(missing, *models_dir));
  }
  loading_log()->info("Loading models...");
  loading_log()->info("  Pitch: {} ({})", pitch_model.string(), crepe ? "crepe" : "rmvpe");
  loading_log()->info("  Embedder: {}", embedder_model.string());
  loading_log()->info("  RVC: {}", model->string());
  std::optional<std::string> final_proj;
  if (const fs::path proj = *models_dir / "final_proj.bin"; metadata_readable(proj)) {
    loading_log()->info("  Final proj: {}", proj.string());
    final_proj = proj.string();
  } else {
    loading_log()->info("  Final proj: not found (256-dim models won't work)");
  }

  const AppConfig config = read_app_config_locked(context.paths);
  const bool user_asked_cpu = lower(config.voice.gpu_preference) == "cpu";
  // A first activation of a prepared optional runtime package is guarded by its marker until the
  // voice has warmed on it.
  std::optional<fs::path> packs_dir;
  if (!user_asked_cpu) {
    auto packs = runtime_packs_dir(context.paths);
    if (!packs) return Failure(packs.error());
    packs_dir = *packs;
  }
  auto marked = packs_dir ? begin_runtime_activation_attempt(*packs_dir)
                          : std::expected<std::optional<RuntimeActivationAttemptGuard>, std::string>();
  if (!marked) return Failure(marked.error());
  std::optional<RuntimeActivationAttemptGuard>& runtime_marker = *marked;
  auto selection = services.select_runtime();
  if (!selection) return Failure(selection.error());
  // A runtime whose backend is the CPU loads exactly as a load the user asked to run on the CPU.
  const bool cpu_requested = user_asked_cpu || selection->backend == core::ExecutionBackend::Cpu;
  const std::string label = cpu_requested ? std::string("CPU") : std::string(backend_label(selection->backend));

  const BackendActivationStore store = backend_activation_store(*live.state().switching);
  auto begun = begin_backend_activation_attempt(store, label, config.voice.gpu_device_id);
  if (!begun) return Failure(begun.error());
  const std::uint64_t attempt_id = begun->attempt_id;
  emit_backend_activation_changed(events, begun->snapshot);
  BackendActivationAttemptGuard guard(events, store, attempt_id);

  if (auto gate = services.runtime_gate(); !gate) {
    record_backend_activation_failure(events, store, attempt_id, ActivationFailureStage::kRuntimeValidation,
                                      ActivationFailureComponent::kRuntime, "AI_RUNTIME_VALIDATION_FAILED");
    return Failure(gate.error());
  }
  auto valid = advance_backend_activation_phase(store, attempt_id, BackendActivationPhase::kRuntimeValid);
  if (!valid) return Failure(valid.error());
  emit_backend_activation_changed(events, *valid);

  core::GpuPreference preference = cpu_requested ? core::GpuPreference::CpuOnly : core::GpuPreference::Required;
  std::optional<DxgiAdapter> adapter;
  std::optional<ProviderFailureClass> recovery;
  std::uint8_t initial_recipe = 0;
  if (!cpu_requested) {
    auto chosen = services.select_gpu(config.voice, preference);
    if (chosen) {
      adapter = *chosen;
    } else {
      recovery = classify_provider_validation_failure(chosen.error(), selection->backend);
      loading_log()->warn("{} provider validation failed; retrying the complete voice pipeline on CPU: {}", label,
                          chosen.error());
      preference = core::GpuPreference::CpuOnly;
      initial_recipe = 2;
    }
  }
  const bool cpu_only = preference == core::GpuPreference::CpuOnly;
  const std::int32_t adapter_index = cpu_only || !adapter ? 0 : adapter->device_id;
  auto adapter_set = set_backend_activation_adapter(
      store, attempt_id, cpu_only ? std::nullopt : std::optional<std::int32_t>(adapter_index));
  if (!adapter_set) return Failure(adapter_set.error());
  emit_backend_activation_changed(events, *adapter_set);
  auto provider = advance_backend_activation_phase(store, attempt_id, BackendActivationPhase::kProviderReady);
  if (!provider) return Failure(provider.error());
  emit_backend_activation_changed(events, *provider);

  WorkerLoadRequest load;
  WirePipelineConfig& pipeline = load.pipeline;
  pipeline.pitch_model = pitch_model.string();
  pipeline.pitch_type = crepe ? WirePitchType::kCrepe : WirePitchType::kRmvpe;
  pipeline.embedder_model = embedder_model.string();
  pipeline.rvc_model = model->string();
  pipeline.rvc_version = settings.rvc_version;
  pipeline.target_sr = settings.model_sample_rate.value_or(48000);
  pipeline.gpu_preference = preference;
  pipeline.execution_backend = cpu_only ? core::ExecutionBackend::Cpu : selection->backend;
  if (!cpu_only) {
    pipeline.pitch_execution_backend = selection->pitch_backend;
    pipeline.embedder_execution_backend = selection->embedder_backend;
    pipeline.rvc_execution_backend = selection->voice_model_backend;
  }
  pipeline.directml_device_id = cpu_only ? 0 : adapter_index;
  pipeline.cuda_device_id = cpu_only ? 0 : selection->cuda_device_id.value_or(adapter_index);
  pipeline.final_proj_path = final_proj;
  // Only a CUDA pipeline on the package's selection asks the worker for the optional runtime.
  auto runtime = services.worker_runtime(pipeline.execution_backend);
  if (!runtime) return Failure(runtime.error());
  load.runtime = *runtime;
  pipeline.model_is_half = settings.model_is_half;
  load.warmup = {settings.block_size_ms, settings.extra_samples, settings.crossfade_size};
  if (!cpu_only && runs_a_model_on_directml(pipeline)) load.expected_gpu = adapter;
  loading_log()->info("Using GPU preference: {} ({}) directml_device_id={} cuda_device_id={}", label,
                      preference_word(preference), pipeline.directml_device_id, pipeline.cuda_device_id);

  loading_log()->info("Loading pipeline in background thread (large models)...");
  emit_model_compiling(events, true);
  emit_stage(events, "loading");

  const auto prepared_from = std::chrono::steady_clock::now();
  std::optional<ModelReadyIdentity> identity;
  const fs::path cache_path = model_ready_cache_path(context.paths);
  {
    const bool cpu_label = lower(label) == "cpu";
    auto built = build_model_ready_identity(load.pipeline, settings, label, selection->runtime_library,
                                            cpu_label ? std::vector<DxgiAdapter>{} : enumerate_gpu_adapters());
    if (!built) {
      loading_log()->warn("Model-ready identity unavailable; activation will continue: {}", built.error());
      auto held = model_ready_cache_status().lock();
      auto status = held ? std::move(*held) : std::move(held.error()).into_guard();
      *status = ModelReadyCacheStatus{"error", false, std::nullopt, std::nullopt, std::nullopt};
    } else {
      identity = std::move(*built);
      lookup_model_ready_cache(model_ready_cache_status(), cache_path, *identity);
    }
  }
  loading_log()->info("Model-ready fingerprint preparation completed in {}ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            prepared_from)
                          .count());

  VoiceLoaderInput input{std::move(load), initial_recipe, recovery, attempt_id, store, events, services.launcher};
  VoiceLoaderOutcome outcome;
  auto loader = base::NamedThread::start("model-loader", kModelLoaderStackBytes,
                                         [&input, &outcome] { outcome = run_voice_loader(input); });
  auto ended_failed = [&](std::string code, ActivationFailureStage stage, ActivationFailureComponent component) {
    record_backend_activation_failure(events, store, attempt_id, stage, component, std::move(code));
    emit_model_compiling(events, false);
    emit_stage(events, "idle");
  };
  if (!loader) {
    ended_failed("MODEL_LOADER_THREAD_FAILED", ActivationFailureStage::kSessionCreation,
                 ActivationFailureComponent::kPipeline);
    return Failure(fmt::format("Failed to spawn loader thread: {}", loader.error().message));
  }
  loader->join();
  if (outcome.panicked) {
    ended_failed("MODEL_LOADER_THREAD_PANIC", ActivationFailureStage::kSessionCreation,
                 ActivationFailureComponent::kPipeline);
    return Failure("Loader thread panicked");
  }
  if (!outcome.result) {
    const std::string error = outcome.result.error();
    const BackendActivationFailure failure =
        backend_activation_failure_for_stage(attempt_id, label, classify_pipeline_failure(error));
    ended_failed(failure.code, failure.stage, failure.component);
    loading_log()->warn("Voice activation failed: {}", error);
    if (auto invalid = invalid_core_model_message(error, embedder_model, pitch_model)) return Failure(*invalid);
    return Failure(voice_load_failure_message(error));
  }
  VoiceLoaderResult loaded = std::move(*outcome.result);
  if (packs_dir && selection->source == RuntimeSource::OptionalNvidiaCuda) {
    settle_optional_runtime(loaded.recipe, *packs_dir, *selection, runtime_marker);
  }

  const std::string active_label = active_backend_label(loaded.recipe, label);
  const BackendActivationMode mode = backend_activation_mode_for(loaded.recipe, label);
  const WorkerReadyResponse ready = loaded.worker->ready;
  base::json::Value payload = base::json::Value::object();
  payload["runtimeStatus"] = (base::json::Value(ready.runtime_status));
  payload["bundledDirectmlActive"] = (base::json::Value(ready.bundled_directml_active));
  payload["activeBackend"] = (base::json::Value(active_label));
  payload["activationMode"] = (base::json::Value(std::string(backend_activation_mode_word(mode))));
  payload["activeGpuName"] = (optional_text(ready.active_gpu ? std::optional<std::string>(ready.active_gpu->name)
                                                      : std::nullopt));
  std::optional<std::string> notice;
  if (!config.voice.gpu_device_id && ready.active_gpu) {
    notice = gpu_selection_notice(*ready.active_gpu, enumerate_gpu_adapters());
  }
  payload["gpuSelectionNotice"] = (optional_text(notice));

  const std::int32_t range = effective_pitch_range(read_app_config_locked(context.paths).voice.pitch_range_max);
  std::optional<LibraryVoiceFacts> facts;
  std::optional<std::string> previous_selection;
  if (library_voice) {
    auto confirmed = confirm_library_voice_unchanged(context.paths, *library_voice, &previous_selection);
    if (!confirmed) {
      emit_model_compiling(events, false);
      emit_stage(events, "idle");
      loaded.worker->terminate();
      return Failure(confirmed.error());
    }
    settings.pitch_shift = std::clamp(confirmed->pitch_shift, -range, range);
    facts = LibraryVoiceFacts{confirmed->id, confirmed->name, confirmed->model_class(),
                              static_cast<std::uint8_t>(confirmed->source)};
  }

  const WorkerLaunch fallback = cpu_launch(loaded.launch);
  auto client = std::make_shared<InferenceWorkerClient>(std::move(loaded.worker), fallback, services.launcher,
                                                        *services.clock);
  std::optional<BackendActivationFailure> recovery_record;
  if (loaded.recovery) recovery_record = backend_activation_failure_for_stage(attempt_id, label, *loaded.recovery);
  WarmedBackendCommit commit{recovery_record, std::move(control_context), &clock, &live, client, attempt_id,
                             active_label,    loaded.recipe,              facts,  settings, events};
  auto committed = commit_warmed_backend(std::move(lease), std::move(commit));
  if (!committed) {
    const std::string refusal = commit_refusal_text(committed.error());
    const bool cancelled = refusal.find("VOICE_ACTIVATION_CANCELLED") != std::string::npos;
    record_backend_activation_failure(events, store, attempt_id, ActivationFailureStage::kUnknown,
                                      ActivationFailureComponent::kPipeline,
                                      cancelled ? "VOICE_ACTIVATION_CANCELLED" : "VOICE_PUBLICATION_FAILED");
    emit_model_compiling(events, false);
    emit_stage(events, "idle");
    client.reset();
    if (library_voice) {
      auto restored = restore_previous_voice_selection(context.paths, library_voice->id, previous_selection);
      if (!restored) return Failure(fmt::format("{}; failed to restore previous voice selection: {}", refusal,
                                                restored.error()));
    }
    return Failure(refusal);
  }

  if (identity) {
    record_model_ready_evidence(model_ready_cache_status(), cache_path, *services.clock, *identity, active_label, mode);
  }
  emit(events, "inference-worker-ready", std::move(payload));
  if (loaded.recovery) {
    emit_gpu_recovery_applied(events, GpuRecoveryApplied{std::string(recovery_recipe_text(loaded.recipe)),
                                                         loaded.recovery->code, loaded.recovery->stage,
                                                         active_label});
  }
  emit_model_compiling(events, false);
  emit_stage(events, "ready");
  emit(events, "models-loaded", base::json::Value(model->string()));
  emit_status_changed(events, live);
  loading_log()->info("All models loaded successfully with {} backend!", active_label);
  return std::string(recovery_recipe_text(loaded.recipe));
}

}  // namespace kivo::app
