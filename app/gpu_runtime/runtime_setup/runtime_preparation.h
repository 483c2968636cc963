#pragma once
// Preparing an installed optional runtime package for use: the NVIDIA GPU is chosen and mapped to
// its CUDA device, the provider check and the model check run in children of this program, and
// the state moves on to pending_activation, which the next start of the program takes up.
//
//   auto checked = begin_runtime_preparation(coordinator, mutation, packs);   // before the task
//   if (!checked) return reply(checked.error().json());
//   auto done = run_runtime_preparation(*checked, services);                   // blocking task
//   reply(done ? done->json() : done.error().json());
//
// Every step starts from what runtime-state.json holds (installed_unverified: provider check;
// provider_ready: model check; model_ready: restart step), and the file is read again and compared
// before each step, so an interrupted preparation resumes and a change made meanwhile is never
// overwritten. A check that rejects the package quarantines it. Progress goes out as
// "optional-runtime-preparation-progress" {packageVersion, stage}. The task blocks for up to 300 s
// plus 600 s per guide voice; run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gpu_runtime/runtime_setup/runtime_operations.h"
#include "app/gpu_runtime/runtime_model_preflight/model_preflight_run.h"
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "app/library/voice_library/voice_library.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"

namespace kivo::app {

enum class PreparationStage : std::uint8_t { resolving_device, provider_preflight, model_preflight, preparing_restart };
enum class DeviceResolution : std::uint8_t {
  configured_stable_identity,
  runtime_state_stable_identity,
  recovered_best_eligible_nvidia,
  auto_selected_best_eligible_nvidia,
};

enum class PreparationErrorCode : std::uint8_t {
  ALREADY_RUNNING,
  CANCELLED,
  DEVICE_UNAVAILABLE,
  NOT_READY,
  STATE_INVALID,
  STATE_CHANGED,
  DEVICE_EVIDENCE_FAILED,
  PROVIDER_PREFLIGHT_FAILED,
  MODEL_PREFLIGHT_FAILED,
  ACTIVATION_FAILED,
};

enum class PreparationDetailCode : std::uint8_t {
  RUNTIME_NOT_COMPILED,
  NVIDIA_ADAPTER_UNAVAILABLE,
  ADAPTER_NOT_NVIDIA,
  ADAPTER_IDENTITY_INVALID,
  NVIDIA_DRIVER_UNAVAILABLE,
  NVIDIA_DRIVER_API_UNAVAILABLE,
  NVIDIA_DRIVER_INITIALIZATION_FAILED,
  NVIDIA_DEVICE_ENUMERATION_FAILED,
  NVIDIA_DEVICE_COUNT_INVALID,
  NVIDIA_DEVICE_IDENTITY_FAILED,
  CUDA_ADAPTER_NOT_FOUND,
  CUDA_ADAPTER_AMBIGUOUS,
  PROVIDER_DEVICE_EVIDENCE_INVALID,
  PROVIDER_STORAGE_INVALID,
  PROVIDER_STATE_INVALID,
  PROVIDER_NOT_AWAITING_PREFLIGHT,
  PROVIDER_WORKSPACE_UNAVAILABLE,
  PROVIDER_PREFLIGHT_CANCELLED,
  PROVIDER_CHILD_LAUNCH_FAILED,
  PROVIDER_CHILD_TIMEOUT,
  PROVIDER_CHILD_CRASHED,
  PROVIDER_INVALID_REPORT,
  PROVIDER_STATE_CHANGED,
  PROVIDER_PACKAGE_REJECTED,
  PROVIDER_SECURE_LOAD_FAILED,
  PROVIDER_ORT_INITIALIZATION_FAILED,
  CPU_PROVIDER_REJECTED,
  CUDA_PROVIDER_REJECTED,
  MODEL_STORAGE_INVALID,
  MODEL_STATE_INVALID,
  MODEL_NOT_AWAITING_PREFLIGHT,
  MODEL_DEVICE_EVIDENCE_MISSING,
  MODEL_WORKSPACE_UNAVAILABLE,
  MODEL_PREFLIGHT_CANCELLED,
  MODEL_CHILD_LAUNCH_FAILED,
  MODEL_CHILD_TIMEOUT,
  MODEL_CHILD_CRASHED,
  MODEL_INVALID_REPORT,
  MODEL_STATE_CHANGED,
  MODEL_PACKAGE_REJECTED,
  MODEL_ASSETS_UNAVAILABLE,
  MODEL_ASSETS_REJECTED,
  MODEL_SECURE_LOAD_FAILED,
  MODEL_ORT_INITIALIZATION_FAILED,
  MODEL_CONTRACT_REJECTED,
  MODEL_PIPELINE_CREATION_FAILED,
  MODEL_WARMUP_FAILED,
};

std::string_view preparation_stage_name(PreparationStage stage);
std::string_view device_resolution_name(DeviceResolution resolution);
std::string_view preparation_error_code_name(PreparationErrorCode code);
std::string_view preparation_detail_code_name(PreparationDetailCode detail);

// The detail each failure of the two checks is reported with: the detail of the same name.
PreparationDetailCode provider_failure_detail(const ProviderPreflightFailure& failure);
PreparationDetailCode model_failure_detail(ModelPreflightFailure failure);
std::optional<PreparationDetailCode> cuda_mapping_failure_detail(CudaDeviceMappingError error);

struct PreparationError {
  bool retryable = false;
  PreparationErrorCode code = PreparationErrorCode::STATE_CHANGED;
  std::optional<PreparationDetailCode> detail;
  // {"code": ..., "detailCode": ... or null, "retryable": ...}
  std::string json() const;
  friend bool operator==(const PreparationError&, const PreparationError&) = default;
};

struct PreparationResult {
  RuntimePackageState state = RuntimePackageState::pending_activation;
  std::string package_version;
  bool restart_required = true;
  DeviceResolution device_resolution = DeviceResolution::auto_selected_best_eligible_nvidia;
  // {"state", "packageVersion", "restartRequired", "deviceResolution"}
  std::string json() const;
  friend bool operator==(const PreparationResult&, const PreparationResult&) = default;
};

// What the preparation reaches outside itself; live_runtime_preparation_services gives the real ones.
struct RuntimePreparationServices {
  std::function<std::vector<DxgiAdapter>()> adapters;
  std::function<std::expected<RuntimeDeviceSelection, CudaDeviceMappingError>(const DxgiAdapter&)> map_device;
  // The settings' recorded GPU: its adapter LUID, and whether a device id is recorded.
  std::function<std::pair<std::optional<std::string>, bool>()> recorded_gpu;
  std::function<VoiceLibrary()> library;
  std::function<void(std::string_view event, base::json::Value payload)> emit;
  std::filesystem::path executable = "/proc/self/exe";
  const base::Clock* clock = nullptr;  // the real clock when null
};

// The adapter the preparation runs on and how it was chosen; none when no adapter is eligible.
struct ChosenAdapter {
  DxgiAdapter adapter;
  DeviceResolution resolution = DeviceResolution::auto_selected_best_eligible_nvidia;
};
std::optional<ChosenAdapter> choose_preparation_adapter(const std::vector<DxgiAdapter>& adapters,
                                                        const std::optional<std::string>& configured_luid,
                                                        bool configured_device_id,
                                                        const std::optional<RuntimeDeviceSelection>& evidence);

// A preparation that passed the command's checks: its operation is registered.
struct RuntimePreparationStart {
  RuntimeOperationGuard guard;
  std::filesystem::path packs_dir;
  std::string package_version;
};

// The command's checks: the packages folder (STATE_INVALID, retryable), the state file
// (STATE_INVALID), a package version (NOT_READY) that is a safe folder name (STATE_INVALID), and
// no other operation running (ALREADY_RUNNING, retryable).
std::expected<RuntimePreparationStart, PreparationError> begin_runtime_preparation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    const std::expected<std::filesystem::path, std::string>& packs_dir);

// The preparation task; finishes the operation's record when it ends.
std::expected<PreparationResult, PreparationError> run_runtime_preparation(RuntimePreparationStart& start,
                                                                           const RuntimePreparationServices& services);

}  // namespace kivo::app
