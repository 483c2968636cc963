/*
 * Checks which runtime library applies, loads the modules it depends on, and only then hands the
 * library to ONNX Runtime. Each step returns early on failure, so a later step can rely on the
 * earlier ones. The returned status names the path that was taken.
 */
#include "app/inference/inference_worker/worker_runtime.h"

#include "kivo-core/session.h"

namespace kivo::app {

namespace {

// An unset per-model backend compares unequal to DirectMl, so it never asks for DirectML by
// itself. The CpuOnly preference overrides every backend named in the configuration.
bool needs_directml(const core::RvcPipelineConfig* config) {
  if (config == nullptr || config->gpu_preference == GpuPreference::CpuOnly) return false;
  const auto is_directml = [](const std::optional<ExecutionBackend>& backend) {
    return backend == ExecutionBackend::DirectMl;
  };
  return config->execution_backend == ExecutionBackend::DirectMl || is_directml(config->pitch_execution_backend) ||
         is_directml(config->embedder_execution_backend) || is_directml(config->rvc_execution_backend);
}

}  // namespace

std::expected<RuntimePreparation, std::string> prepare_worker_runtime(const WorkerRuntimeConfig& runtime,
                                                                      const core::RvcPipelineConfig* config,
                                                                      const RuntimeVerification& verification) {
  auto selection = verification.verify_active_runtime(runtime.base_runtime_dll, runtime.runtime_packs_root,
                                                      runtime.use_optional_runtime);
  if (!selection) return std::unexpected("runtime selection failed: " + selection.error());
  // Both directions are refused: an optional runtime that was not asked for, and a base runtime
  // where the optional one was requested.
  if (selection->uses_optional_runtime != runtime.use_optional_runtime) {
    return std::unexpected("runtime selection changed before worker startup");
  }
  // This value is returned unchanged when the base runtime is used and DirectML is not needed.
  RuntimePreparation prepared{"base_cpu_loaded", false};
  if (!runtime.use_optional_runtime) {
    if (needs_directml(config)) {
      const DirectmlPreloadState& directml = preload_bundled_directml();
      if (!is_directml_active(directml.outcome)) {
        return std::unexpected("bundled DirectML preload did not become active: " +
                               std::string(directml_preload_label(directml.outcome)));
      }
      prepared = {std::string(directml_preload_label(directml.outcome)), true};
    }
  } else {
    if (!selection->package) return std::unexpected("optional runtime verification was not retained");
    if (auto preloaded = preload_runtime_modules(*selection->package, verification); !preloaded) {
      return std::unexpected("optional runtime preload failed: " + preloaded.error());
    }
    prepared = {"optional_runtime_loaded", false};
  }
  // Kept last, so that the DirectML or package modules are already in the process when the library
  // is initialised.
  if (auto initialised = core::init_onnx_runtime(selection->runtime_library); !initialised) {
    return std::unexpected("ONNX Runtime initialization failed: " + initialised.error().display());
  }
  return prepared;
}

}  // namespace kivo::app
