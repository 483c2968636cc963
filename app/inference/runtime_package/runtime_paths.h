#pragma once
// The folders of the optional GPU runtime package and the checks every file operation on it passes
// first: the entry is a real directory or a real file (no symbolic link), a direct child of a
// directory proven the same way, and a tree has the shape of a package before it is deleted.
//
//   auto root = ensure_real_directory(packs, "runtime package root");     // canonical path
//   auto state = ensure_real_file(*root / "runtime-state.json", "runtime selection state");
//   if (state) checked = ensure_path_within(*root, *state, "runtime selection state");
//
// The layout under the roaming data folder:
//   runtime-packs/                    runtime-state.json, runtime-activation-attempt.json,
//                                     .runtime-state-<uuid>.tmp, .runtime-download-<uuid>.part
//   runtime-packs/nvidia-cuda/<version>/   runtime-manifest.json, linux-x64/, licenses/
//   runtime-packs/nvidia-cuda/.install-<uuid>, .remove-<uuid>   staging trees
//
// Canonical paths come from realpath. The checks hold no locks; any thread. The file system may
// change between a check and the use that follows: callers check canonical paths, rename trees
// before deleting them and check them again after the rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/inference/runtime_package/runtime_package_error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kRuntimePacksDirName = "runtime-packs";
inline constexpr std::string_view kRuntimeStateFileName = "runtime-state.json";
inline constexpr std::string_view kRuntimeActivationMarkerName = "runtime-activation-attempt.json";
inline constexpr std::string_view kNvidiaRuntimePackageId = "nvidia-cuda";
inline constexpr std::string_view kRuntimeManifestFileName = "runtime-manifest.json";
inline constexpr std::string_view kRuntimeLibraryDirName = "linux-x64";
inline constexpr std::string_view kRuntimeLicensesDirName = "licenses";
inline constexpr std::uint64_t kRuntimeManifestMaxBytes = 1'048'576;
inline constexpr std::uint64_t kRuntimePackageMaxFiles = 193;

enum class RuntimeMaintenanceCode : std::uint8_t {
  AlreadyRunning,
  InvalidState,
  StateChanged,
  StorageFailure,
  UnsafePackageLayout,
  PackageVerificationFailed,
  StateCommitFailed,
};

enum class RuntimeInstallRecoveryCode : std::uint8_t {
  InvalidStorage,
  InvalidState,
  ArtifactRejected,
  TransientIo,
  StateCommitFailed,
  RecoveryRequired,
};

std::string_view runtime_maintenance_code_name(RuntimeMaintenanceCode code);
std::string_view runtime_install_recovery_code_name(RuntimeInstallRecoveryCode code);

// A start-up maintenance failure: whether a later start may succeed, and why it failed.
template <class Code>
struct RuntimeMaintenanceFailure {
  bool retryable = false;
  Code code{};
  friend bool operator==(const RuntimeMaintenanceFailure&, const RuntimeMaintenanceFailure&) = default;
};
using MaintenanceFailure = RuntimeMaintenanceFailure<RuntimeMaintenanceCode>;
using InstallRecoveryFailure = RuntimeMaintenanceFailure<RuntimeInstallRecoveryCode>;

// The canonical path of a real directory, else InvalidManifest "<label> must be a real directory"
// (Io when its metadata or canonical path cannot be read).
RuntimePackageResult<std::filesystem::path> ensure_real_directory(const std::filesystem::path& path,
                                                                  std::string_view label);
// The same for a real file: "<label> must be a real file".
RuntimePackageResult<std::filesystem::path> ensure_real_file(const std::filesystem::path& path,
                                                             std::string_view label);
// Nothing when `path` is a direct child of `root` (compared component by component, case
// matters), else "<label> escapes its verified parent directory".
RuntimePackageResult<void> ensure_path_within(const std::filesystem::path& root, const std::filesystem::path& path,
                                              std::string_view label);

// A package version is a directory name only when it is not empty, ".", or "..", and holds only
// ASCII letters, digits, '.', '-' and '_'.
bool is_safe_runtime_version_segment(std::string_view version);
RuntimePackageResult<void> check_runtime_version_segment(std::string_view version);

// A UUID in one of the standard text forms: 32 hexadecimal digits, 8-4-4-4-12 with hyphens, that
// form in braces or after "urn:uuid:"; digits in either case.
bool is_runtime_uuid_text(std::string_view text);

// Not empty, not "." or "..", no '/', '\\' or ':'.
bool is_safe_runtime_file_name(std::string_view name);

// The roaming data folder joined with "runtime-packs"; nothing is checked or created.
std::expected<std::filesystem::path, std::string> runtime_packs_dir(const platform::Paths& paths);

// The canonical runtime package root: the last component is exactly "runtime-packs" and the entry
// a real directory, else "optional runtime root is invalid".
std::expected<std::filesystem::path, std::string> optional_runtime_root(const std::filesystem::path& path);
std::expected<std::filesystem::path, MaintenanceFailure> maintenance_runtime_root(const std::filesystem::path& path);

struct RuntimeStorageDirs {
  std::filesystem::path packs_root;   // canonical runtime-packs
  std::filesystem::path nvidia_root;  // canonical runtime-packs/nvidia-cuda
};
// Creates runtime-packs (with its missing ancestors) and nvidia-cuda inside it when missing.
std::expected<RuntimeStorageDirs, InstallRecoveryFailure> runtime_package_storage_dir(
    const std::filesystem::path& packs_dir);
// The canonical directory `name` inside `parent`, created (that one level) when missing.
std::expected<std::filesystem::path, InstallRecoveryFailure> ensure_runtime_storage_child(
    const std::filesystem::path& parent, std::string_view name);

// Nothing when the directory holds only a manifest of at most 1 MiB and the two folders of plain
// files, at most 193 files in all. Names are compared in ASCII lower case, and each declared name
// may be met once: a second entry of the same lower-case name is UndeclaredFile.
RuntimePackageResult<void> check_runtime_package_layout(const std::filesystem::path& directory);

// Moves the package directory (a direct child of the NVIDIA root) aside to ".remove-<uuid>" and
// deletes that tree; a tree that is not a package tree is left untouched.
std::expected<void, MaintenanceFailure> remove_runtime_package_dir(const std::filesystem::path& root,
                                                                   const std::filesystem::path& package);

// Owns a staging directory's path and deletes the tree when dropped (failures are ignored).
class StagingDirRemoval {
 public:
  explicit StagingDirRemoval(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDirRemoval(const StagingDirRemoval&) = delete;
  StagingDirRemoval& operator=(const StagingDirRemoval&) = delete;
  ~StagingDirRemoval();
  // Keeps the directory: nothing is deleted on drop.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};
using remove_staging_dir_on_drop = StagingDirRemoval;

}  // namespace kivo::app
