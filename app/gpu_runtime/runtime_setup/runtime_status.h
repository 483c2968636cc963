#pragma once
// The optional GPU runtime as the window's panel shows it: whether a package is offered, what is
// installed, whether this process uses it, whether the model files for its preparation are
// present, and the operation that runs at the moment.
//
//   auto status = optional_runtime_status(live_runtime_status_sources(handle, coordinator, state, paths));
//   reply(status ? status->json() : status.error().serialize());
//
// The sources are read in a fixed order and a failure ends the reading: the distribution (its
// UNAVAILABLE only turns `available` off), the packages folder (STORAGE_FAILURE, retryable), the
// process's runtime selection (a failure counts as the base runtime), runtime-state.json
// (STORAGE_FAILURE, not retryable), the adapters, the data folder (STORAGE_FAILURE, retryable),
// the running operation (under the coordinator's lock) and the live backend (under its lock),
// never both locks at once. Nothing is written. Runs on the command thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gpu_runtime/runtime_setup/runtime_distribution.h"
#include "app/gpu_runtime/runtime_setup/runtime_operations.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/voice_library/voice_library.h"
#include "app/voice_setup/app_state/backend_activation.h"

namespace kivo::app {

struct OptionalRuntimeDistributionStatus {
  bool backend_compiled = true;
  bool nvidia_adapter_detected = false;
  bool available = false;
  std::optional<std::string> package_version;
  RuntimePackageState state = RuntimePackageState::absent;
  std::optional<std::string> installed_package_version;
  bool runtime_selected = false;
  bool runtime_active = false;
  std::optional<std::string> runtime_rejection_code;
  std::optional<std::string> failure_code;
  bool assets_ready = false;
  bool restart_required = false;
  bool in_progress = false;
  std::optional<std::string> operation_package_version;
  std::optional<RuntimeOperation> operation;
  std::optional<RuntimeStage> stage;

  // The sixteen keys in order, compact.
  std::string json() const;
  friend bool operator==(const OptionalRuntimeDistributionStatus&, const OptionalRuntimeDistributionStatus&) = default;
};

struct RuntimeStatusSources {
  std::function<std::expected<RuntimeDistributionUrls, RuntimeDistributionError>()> distribution;
  std::function<std::expected<std::filesystem::path, std::string>()> packs_dir;
  // A copy of the process's selection; none when it could not be made.
  std::function<std::optional<InferenceRuntimeSelection>()> selection;
  std::function<std::vector<DxgiAdapter>()> adapters;
  // The roaming data folder (holding models, voices and voices.json); none when unknown.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<VoiceLibrary()> library;
  std::function<std::optional<RuntimeOperationSnapshot>()> operation;
  std::function<BackendActivationSnapshot()> backend;
};

// Neither a software nor a virtual adapter, and made by NVIDIA.
bool is_eligible_nvidia_adapter(const DxgiAdapter& adapter);

// A guide voice with a model file, and both core models of their exact download sizes; entries
// that are links do not count.
bool optional_runtime_assets_ready(const std::filesystem::path& data_dir, const VoiceLibrary& library);

std::expected<OptionalRuntimeDistributionStatus, RuntimeDistributionError> optional_runtime_status(
    const RuntimeStatusSources& sources);

}  // namespace kivo::app
