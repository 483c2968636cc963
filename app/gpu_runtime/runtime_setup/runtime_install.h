#pragma once
// Installing, removing and retrying the optional NVIDIA runtime package, the bodies of the
// front-end commands install_optional_runtime, remove_optional_runtime, retry_optional_runtime
// and cancel_optional_runtime_installation.
//
// The install fetches and checks the signed manifest, moves the state from absent to
// downloading, streams the archive into runtime-packs, then re-checks everything, unpacks and
// verifies the package and records it as installed_unverified. The removal only schedules: it
// writes pending_removal and the next start deletes the package. The retry returns a quarantined
// package whose files still verify to installed_unverified. One optional-runtime operation runs
// at a time; the removal and the retry also hold the runtime mutation against voices using it.
//
//   auto state = install_optional_runtime(coordinator, &mutation, packs_dir, services);
//   if (!state) reply(state.error().serialize());   // {"code":"ALREADY_RUNNING","retryable":true}
//
// Each call blocks until its work ends (network and file I/O): run them on the blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/gpu_runtime/runtime_setup/runtime_distribution.h"
#include "app/gpu_runtime/runtime_setup/runtime_reconcile.h"

namespace kivo::app::commands {
class CommandRegistry;
}

namespace kivo::app {

struct RuntimeInstallServices {
  RuntimeDownloadTransport transport{};
  std::string host = std::string(runtime_download_host());
  std::span<const TrustedRuntimeKey> keys = trusted_runtime_manifest_keys();
  std::string app_version = std::string(kRuntimeAppVersion);
  RuntimeEventSink emit{};
};

// What the commands use in place of the build's own services when the application manages one
// (tests: the client's seam, a host, their own trusted key).
struct RuntimeInstallSetup {
  std::function<void(RuntimeInstallServices&)> adjust;
};

// The clean-up of one install attempt: when dropped it removes the archive (unless the task did)
// and, until the task advanced the state, puts this attempt's downloading record back to absent
// when the file still holds it.
class RuntimeDownloadGuard {
 public:
  RuntimeDownloadGuard(RuntimeStorageDirs dirs, std::filesystem::path archive, RuntimeSelectionState downloading);
  RuntimeDownloadGuard(const RuntimeDownloadGuard&) = delete;
  RuntimeDownloadGuard& operator=(const RuntimeDownloadGuard&) = delete;
  ~RuntimeDownloadGuard();

  const RuntimeStorageDirs& dirs() const { return dirs_; }
  const std::filesystem::path& archive() const { return archive_; }
  std::filesystem::path state_path() const { return dirs_.packs_root / kRuntimeStateFileName; }
  const RuntimeSelectionState& downloading() const { return downloading_; }
  void mark_state_advanced() { state_advanced_ = true; }
  void mark_archive_removed() { archive_removed_ = true; }

 private:
  RuntimeStorageDirs dirs_;
  std::filesystem::path archive_;
  RuntimeSelectionState downloading_;
  bool state_advanced_ = false;
  bool archive_removed_ = false;
};

// The trusted manifest, when its range admits this version and its package version is the one
// the downloading record selected.
RuntimePackageResult<RuntimeManifest> check_manifest_matches_selection(RuntimeManifest manifest,
                                                                       std::string_view app_version,
                                                                       const RuntimeSelectionState& downloading);

std::expected<RuntimeSelectionState, InstallRecoveryFailure> run_runtime_install_task(
    RuntimeDownloadGuard& guard, std::string_view manifest_bytes, std::string_view app_version,
    std::span<const TrustedRuntimeKey> keys);

std::expected<RuntimeSelectionState, RuntimeDistributionError> download_optional_runtime(
    const std::filesystem::path& packs_dir, const RuntimeInstallServices& services, const RuntimeOperationGuard& guard);

std::expected<RuntimeSelectionState, RuntimeDistributionError> install_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    const std::expected<std::filesystem::path, std::string>& packs_dir, const RuntimeInstallServices& services);

// The upper-case JSON code of a maintenance failure ("ALREADY_RUNNING", ...) and its object.
std::string_view runtime_maintenance_code_text(RuntimeMaintenanceCode code);
std::string maintenance_failure_json(const MaintenanceFailure& failure);

struct RuntimeRemovalReply {
  RuntimePackageState state = RuntimePackageState::absent;
  std::optional<std::string> package_version{};
  bool restart_required = false;
  std::string json() const;
};

std::expected<RuntimeRemovalReply, MaintenanceFailure> schedule_runtime_removal(const std::filesystem::path& packs_dir);
std::expected<RuntimeRemovalReply, MaintenanceFailure> remove_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator& mutation,
    const std::expected<std::filesystem::path, std::string>& packs_dir);

struct RuntimeRetryReply {
  RuntimeSelectionState state;
  std::string package_version;
  std::string json() const;
};

std::expected<RuntimeRetryReply, MaintenanceFailure> retry_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator& mutation,
    const std::expected<std::filesystem::path, std::string>& packs_dir, std::span<const TrustedRuntimeKey> keys);

void register_runtime_install_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
