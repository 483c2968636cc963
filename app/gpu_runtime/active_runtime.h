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
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/gpu_runtime/installed_runtime_package.h"
#include "app/gpu_runtime/runtime_selection_state.h"
#include "app/inference_runtime/runtime_selection.h"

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

// The optional runtime store the process-wide selection uses: the packages folder under the
// roaming data folder, the optional runtime allowed when the state carries device evidence, and
// a quarantine saved after an integrity failure.
std::unique_ptr<RuntimePackageStore> optional_runtime_store(std::expected<std::filesystem::path, std::string> packs_dir,
                                                            std::span<const TrustedRuntimeKey> keys);

}  // namespace kivo::app
