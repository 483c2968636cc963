#pragma once
// Bringing the runtime folders and the state file back in line after a download, installation or
// removal was cut short: recording an installed package in the state file (also the last step of
// a normal installation), deleting each kind of left-over entry, and checking that an installed
// package still opens.
//
// Left-over entries are recognised by names the program made, with a UUID inside:
//   runtime-packs/.runtime-state-invalid-<uuid>.json   an unreadable state file set aside
//   runtime-packs/.runtime-download-<uuid>.part        an archive being downloaded
//   nvidia-cuda/.install-<uuid>, nvidia-cuda/.remove-<uuid>   staging trees
// Anything else is left alone. Every deletion follows the real-entry and direct-child checks, and
// trees the package layout check; a purge stops at its first failure.
//
// Blocking file I/O; no locks of their own (the start-up maintenance and the install task keep
// other changes of the runtime out).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "app/gpu_runtime/runtime_setup/runtime_archive.h"

namespace kivo::app {

// Moves a `verifying` state whose selected version is the installed package's to
// `installed_unverified`, saves it and returns it.
RuntimePackageResult<RuntimeSelectionState> reconcile_runtime_state_with_installed_package(
    const std::filesystem::path& state_path, const InstalledRuntimeArchive& installed);

// Nothing, or the error of opening the installed package of `version` inside `root`.
RuntimePackageResult<void> check_installed_runtime_package(const std::filesystem::path& root, std::string_view version,
                                                           std::span<const TrustedRuntimeKey> keys);
RuntimePackageResult<void> check_installed_runtime_package(const std::filesystem::path& root, std::string_view version);

std::expected<std::size_t, MaintenanceFailure> purge_archived_runtime_states(const std::filesystem::path& root);
std::expected<std::size_t, MaintenanceFailure> purge_runtime_removal_staging(const std::filesystem::path& root);
RuntimePackageResult<std::size_t> purge_runtime_install_staging(const std::filesystem::path& root);
std::expected<std::size_t, InstallRecoveryFailure> purge_runtime_download_archives(const std::filesystem::path& root);
// A missing archive is success.
std::expected<void, InstallRecoveryFailure> remove_runtime_download_archive(const std::filesystem::path& root,
                                                                            const std::filesystem::path& path);

// Whether anything stands at `path` (a link counts as itself, not followed).
bool runtime_entry_exists(const std::filesystem::path& path);

// Whether a name is one of the program's left-overs of that kind.
bool is_archived_runtime_state_name(std::string_view name);
bool is_runtime_download_archive_name(std::string_view name);
bool is_runtime_install_staging_name(std::string_view name);
bool is_runtime_removal_staging_name(std::string_view name);

}  // namespace kivo::app
