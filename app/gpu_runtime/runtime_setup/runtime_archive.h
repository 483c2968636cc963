#pragma once
// Turns a downloaded package archive into an installed package version directory, trusting
// nothing in the archive but the bytes the signed manifest vouches for: the archive's size and
// digest, one canonical single-part layout (no comment, no trailing or prepended bytes, no
// overlapping entries), only declared files stored or deflated, each of its declared size and
// digest. Extraction goes into a fresh ".install-<uuid>" staging directory beside the versions;
// only a fully extracted and re-verified tree is moved into place, in one rename that never
// replaces, so a version directory is either absent or complete.
//
//   auto installed = install_runtime_archive(nvidia_root, archive, manifest_bytes, "1.4.0", keys);
//   if (!installed) settled = settle_runtime_install_failure(state_path, verifying, installed.error());
//
// Blocking file I/O (every byte is read several times); runs on the install's blocking task. No
// locks: only one optional-runtime operation runs at a time.

#include <filesystem>
#include <span>
#include <string_view>

#include "app/inference/runtime_package/runtime_manifest.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/inference/runtime_package/runtime_selection_state.h"

namespace kivo::app {

inline constexpr std::uint64_t kRuntimeArchiveMaxEntries = 192;
inline constexpr std::uint64_t kRuntimeArchiveMaxCentralDirectory = 16'777'216;
inline constexpr std::string_view kRuntimeInstallRejected = "OPTIONAL_RUNTIME_INSTALL_REJECTED";

struct InstalledRuntimeArchive {
  RuntimeManifest manifest;
  std::filesystem::path version_dir;  // canonical
  std::filesystem::path runtime_dir;  // version_dir / "linux-x64"
};

RuntimePackageResult<InstalledRuntimeArchive> install_runtime_archive(const std::filesystem::path& package_root,
                                                                      const std::filesystem::path& archive,
                                                                      std::string_view manifest_bytes,
                                                                      std::string_view app_version,
                                                                      std::span<const TrustedRuntimeKey> keys);

// The extraction into an existing, empty staging directory, then the move to `version_dir`.
RuntimePackageResult<InstalledRuntimeArchive> extract_runtime_archive(const std::filesystem::path& staging,
                                                                      const std::filesystem::path& archive,
                                                                      const RuntimeManifest& manifest,
                                                                      std::string_view manifest_bytes,
                                                                      const std::filesystem::path& version_dir);

// Moves the staging tree to the version directory without replacing anything there, then syncs
// the parent folder.
RuntimePackageResult<void> promote_runtime_staging(const std::filesystem::path& staging,
                                                   const std::filesystem::path& version_dir);

// Deletes a failed staging tree when it still proves to be ours; leaves it otherwise.
void remove_failed_install_staging(const std::filesystem::path& package_root, const std::filesystem::path& staging);

// What a failed installation does to the runtime state (the `verifying` record the install task
// saved): storage failures move it back to absent (retryable), every other error quarantines
// the package (not retryable).
InstallRecoveryFailure settle_runtime_install_failure(const std::filesystem::path& state_path,
                                                      const RuntimeSelectionState& verifying,
                                                      const RuntimePackageError& error);

}  // namespace kivo::app
