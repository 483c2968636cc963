#pragma once
// The provider check of a freshly installed optional runtime package: a child of this program
// loads the package's ONNX Runtime and probes the CPU and the CUDA execution providers; a passing
// report, confirmed against the package and the state file, moves the state from
// installed_unverified to provider_ready with the proven devices.
//
//   auto state = RuntimeSelectionState::load(root / "runtime-state.json");
//   auto folder = create_preflight_run_directory(root, provider_preflight_kind());
//   auto report = run_provider_preflight(root, *state, request, *folder, guard.cancellation(), clock, exe);
//   remove_preflight_directory(root, *folder);
//   if (!report) {
//     if (auto code = ProviderPreflightFailure::code(report.error())) {
//       quarantine_runtime_after_preflight(root / "runtime-state.json", *state, *code);
//     }
//   }
//
// Documents are compact JSON in the declared key order and one line feed, read strictly: unknown,
// repeated or missing keys, wrong types and trailing text are refused. run_provider_preflight
// blocks for up to 300 s plus the confirmation; call it from the operation's task. State writes are
// guarded by comparing the state read again with the state seen before the run; no lock is taken.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct RuntimeProviderPreflightRequest {
  std::uint32_t schema_version = 1;
  std::string nonce;
  std::string package_version;
  std::string manifest_sha256;
  RuntimeDeviceSelection device_selection;
  friend bool operator==(const RuntimeProviderPreflightRequest&, const RuntimeProviderPreflightRequest&) = default;
};

struct RuntimeProviderPreflightCheck {
  std::string provider;  // "cpu" or "cuda"
  std::int32_t device_id = 0;
  bool ready = false;
  friend bool operator==(const RuntimeProviderPreflightCheck&, const RuntimeProviderPreflightCheck&) = default;
};

struct RuntimeProviderPreflightReport {
  std::uint32_t schema_version = 1;
  std::string nonce;
  std::string package_version;
  std::string manifest_sha256;
  RuntimeDeviceSelection device_selection;
  std::string status;  // "provider_ready" or "rejected"
  std::vector<RuntimeProviderPreflightCheck> checks;
  std::optional<std::string> failure_code;  // one of the report failure codes below
  friend bool operator==(const RuntimeProviderPreflightReport&, const RuntimeProviderPreflightReport&) = default;
};

// The child's verdicts, in declared order.
inline constexpr std::string_view kProviderReportFailureCodes[] = {
    "PACKAGE_REJECTED", "SECURE_LOAD_FAILED", "ORT_INITIALIZATION_FAILED", "CPU_PROVIDER_REJECTED",
    "CUDA_PROVIDER_REJECTED"};

// Compact text without the final line feed.
std::string write_provider_preflight_request(const RuntimeProviderPreflightRequest& request);
std::string write_provider_preflight_report(const RuntimeProviderPreflightReport& report);
// Strict reads; the reader's message on failure. A report's failureCode may be absent (none) and
// must otherwise be null or one of the five codes.
std::expected<RuntimeProviderPreflightRequest, std::string> read_provider_preflight_request(std::string_view text);
std::expected<RuntimeProviderPreflightReport, std::string> read_provider_preflight_report(std::string_view text);

struct ProviderPreflightFailure {
  enum class Kind : std::uint8_t {
    ReportCode,  // the child's verdict, in report_code
    DeviceSelectionInvalid,
    PathInvalid,
    StateUnreadable,
    WrongState,
    RunDirectoryNotCreated,
    Cancelled,
    SetupFailure,
    TimedOut,
    Crashed,
    InvalidReport,
    StateChanged,
    PackageRejected,
  };
  Kind kind = Kind::SetupFailure;
  std::string report_code;  // ReportCode: one of kProviderReportFailureCodes

  // The machine code a quarantine stores ("OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED", ...), none for
  // failures that leave the state alone so the preparation can be tried again.
  static std::optional<std::string_view> code(const ProviderPreflightFailure& failure);
  friend bool operator==(const ProviderPreflightFailure&, const ProviderPreflightFailure&) = default;
};

// The state must be valid, installed_unverified and carry its package version; then the package of
// that version inside `package_directory` (runtime-packs/nvidia-cuda) is read and verified against
// this program's version and trusted keys.
RuntimePackageResult<InstalledRuntimePackage> check_runtime_preflight_preconditions(
    const std::filesystem::path& package_directory, const RuntimeSelectionState& state);

// Runs the child (`executable` is this program's path) and confirms a passing report: the state
// still equals `state_before`, the package still verifies and its manifest digest is the request's;
// then provider_ready with the request's devices is written. Removing the folder is the caller's.
std::expected<RuntimeProviderPreflightReport, ProviderPreflightFailure> run_provider_preflight(
    const std::filesystem::path& root, const RuntimeSelectionState& state_before,
    const RuntimeProviderPreflightRequest& request, const std::filesystem::path& run_directory,
    std::stop_token cancellation, const base::Clock& clock, const std::filesystem::path& executable);

// Quarantines with `code` only while the state file still equals `state_before`; every error is
// ignored.
void quarantine_runtime_after_preflight(const std::filesystem::path& state_path,
                                        const RuntimeSelectionState& state_before, std::string_view code);

}  // namespace kivo::app
