#pragma once
// Which ONNX Runtime a process loads: the base library or the verified optional GPU runtime
// package, decided from what is on disk at the moment of use.
//
//   auto choice = verify_active_runtime(base_library, packs_dir, allow, trusted_runtime_manifest_keys());
//   if (!choice) return fail("AI runtime selection failed: " + choice.error());
//   if (choice->state_to_persist) save it;   // a quarantine after an integrity failure
//
// Everything about the optional package is a fallback to the base runtime with a note, never an
// error; a package failing an integrity check comes back with its state quarantined as
// "OPTIONAL_RUNTIME_INTEGRITY_FAILED" for the caller to save. The base runtime's backend is the
// CPU without per-model overrides. Reads files only, no locks; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "platform/paths.h"

namespace kivo::app {

enum class RuntimeFallbackReason : std::uint8_t { StateInvalid, PackageRejected, BackendNotCompiled, DeviceIdentityChanged };

std::string_view runtime_fallback_reason_name(RuntimeFallbackReason reason);

inline constexpr std::string_view kRuntimeIntegrityFailureCode = "OPTIONAL_RUNTIME_INTEGRITY_FAILED";

struct ActiveRuntimeChoice {
  std::filesystem::path runtime_library;
  std::optional<std::string> package_version{};
  std::optional<RuntimeDeviceSelection> device_selection{};
  RuntimeSource source = RuntimeSource::BaseDirectMl;
  ExecutionBackend backend = ExecutionBackend::Cpu;
  std::optional<ExecutionBackend> pitch_backend{};
  std::optional<ExecutionBackend> embedder_backend{};
  std::optional<ExecutionBackend> voice_model_backend{};
  std::optional<std::string> fallback_note{};
  RuntimeFallbackReason fallback_reason = RuntimeFallbackReason::StateInvalid;  // meaningful with a note
  std::optional<InstalledRuntimePackage> verified_package{};
  std::optional<RuntimeSelectionState> state_to_persist{};
};

// Whether a failure of the package check is an integrity failure (which quarantines the package).
bool is_runtime_integrity_failure(const RuntimePackageError& error);

// Errors: "base ONNX Runtime is invalid: ...", "active optional runtime has no provider device
// evidence", "failed to prepare optional runtime quarantine: ...".
std::expected<ActiveRuntimeChoice, std::string> verify_active_runtime(const std::filesystem::path& base_library,
                                                                      const std::filesystem::path& packs_dir,
                                                                      bool allow_optional,
                                                                      std::span<const TrustedRuntimeKey> keys);

// What a package's device evidence is checked against before a process uses the package: the
// GPU device id configured in the settings, the present adapters and their CUDA devices.
struct RuntimeDeviceSources {
  std::function<std::optional<std::int32_t>()> configured_gpu_device_id;
  std::function<std::vector<DxgiAdapter>()> adapters;
  std::function<std::expected<RuntimeDeviceSelection, CudaDeviceMappingError>(const DxgiAdapter&)> map_device;
};

// The live sources: the settings under `paths`, the adapters of /sys and the system's driver library.
RuntimeDeviceSources system_runtime_device_sources(platform::Paths paths);

// Whether `stored` still describes this machine: a present adapter that is neither software nor
// virtual has its DirectML id and LUID and maps to the same CUDA device, and the GPU configured
// in the settings, if any, is that adapter.
bool is_runtime_device_mapping_unchanged(const RuntimeDeviceSelection& stored, const RuntimeDeviceSources& sources);

// The optional runtime store the process-wide selection uses: the packages folder under the
// roaming data folder and a quarantine saved after an integrity failure. A pending or active
// package is allowed only with device evidence that still maps (`devices`); evidence that no
// longer does is cleared, the package going back to installed_unverified on disk.
std::unique_ptr<RuntimePackageStore> optional_runtime_store(std::expected<std::filesystem::path, std::string> packs_dir,
                                                            std::span<const TrustedRuntimeKey> keys,
                                                            RuntimeDeviceSources devices);

}  // namespace kivo::app
