/*
 * Records an installed package in the state file and deletes what interrupted work left behind.
 * The four purges share one path: list the folder under its canonical path, pick the entries whose
 * name wraps a UUID, check each one, delete it and count it. A failure ends the purge but leaves
 * earlier deletions done, so another run continues with the rest. Recording checks the folders
 * first, then the state, and saves last.
 */
#include "app/gpu_runtime/runtime_setup/runtime_reconcile.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/inference/runtime_package/installed_runtime_package.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// The length test keeps prefix and suffix from sharing characters and the subtraction below from
// wrapping. For .runtime-download- (18 characters) and .part (5), a name of 59 characters leaves
// the 36 from position 18 to be tested as a UUID.
bool wraps_uuid(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return is_runtime_uuid_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// The entries of `root` under its canonical path (which the direct-child checks compare with),
// or the error of resolving or listing it.
std::expected<std::vector<fs::path>, std::error_code> list(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code error;
  const fs::path canonical = fs::canonical(root, error);
  if (error) return std::unexpected(error);
  fs::directory_iterator it(canonical, error);
  if (error) return std::unexpected(error);
  // The whole listing is collected before a caller deletes anything, so deletions cannot disturb
  // the iteration. On an error, increment turns the iterator into the end one, so the loop stops
  // and the test after it rejects the partial list.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    out.push_back(it->path());
  }
  if (error) return std::unexpected(error);
  return out;
}

bool is_real_child_file(const fs::path& root, const fs::path& path, std::string_view label) {
  auto file = ensure_real_file(path, label);
  return file && ensure_path_within(root, *file, label);
}

// The path returned by the first check is the one the later checks examine and the one callers
// delete, so the checks and the removal speak of the same path.
RuntimePackageResult<fs::path> real_child_tree(const fs::path& root, const fs::path& path, std::string_view label) {
  auto dir = ensure_real_directory(path, label);
  if (!dir) return std::unexpected(dir.error());
  if (auto inside = ensure_path_within(root, *dir, label); !inside) return std::unexpected(inside.error());
  if (auto layout = check_runtime_package_layout(*dir); !layout) return std::unexpected(layout.error());
  return *dir;
}

}  // namespace

// Every lstat failure gives false, not only a missing entry; a link whose target is gone gives
// true.
bool runtime_entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_archived_runtime_state_name(std::string_view name) { return wraps_uuid(name, ".runtime-state-invalid-", ".json"); }
bool is_runtime_download_archive_name(std::string_view name) { return wraps_uuid(name, ".runtime-download-", ".part"); }
bool is_runtime_install_staging_name(std::string_view name) { return wraps_uuid(name, ".install-", ""); }
bool is_runtime_removal_staging_name(std::string_view name) { return wraps_uuid(name, ".remove-", ""); }

// Nothing is saved until the folders, the package and the state have all passed, so a refusal
// leaves the state file as this function found it.
RuntimePackageResult<RuntimeSelectionState> reconcile_runtime_state_with_installed_package(
    const fs::path& state_path, const InstalledRuntimeArchive& installed) {
  if (state_path.filename() != kRuntimeStateFileName) {
    return std::unexpected(invalid_manifest("runtime selection state filename must be runtime-state.json"));
  }
  if (!state_path.has_parent_path()) {
    return std::unexpected(package_error(RuntimePackageErrorKind::StateWrite, "runtime selection state has no parent directory"));
  }
  auto parent = ensure_real_directory(state_path.parent_path(), "runtime package storage root");
  if (!parent) return std::unexpected(parent.error());
  auto nvidia = ensure_real_directory(*parent / kNvidiaRuntimePackageId, "NVIDIA runtime package root");
  if (!nvidia) return std::unexpected(nvidia.error());
  if (auto inside = ensure_path_within(*parent, *nvidia, "NVIDIA runtime package root"); !inside) {
    return std::unexpected(inside.error());
  }
  auto version_dir = ensure_real_directory(installed.version_dir, "installed runtime package directory");
  if (!version_dir) return std::unexpected(version_dir.error());
  if (auto inside = ensure_path_within(*nvidia, *version_dir, "installed runtime package directory"); !inside) {
    return std::unexpected(inside.error());
  }
  if (auto checked = validate_runtime_package_directory(*version_dir, installed.manifest.licenses); !checked) {
    return std::unexpected(checked.error());
  }
  auto state = RuntimeSelectionState::load(state_path);
  if (!state) return std::unexpected(state.error());
  // Once the new state is saved, a second call for the same package is refused here, as the state
  // is no longer verifying.
  if (state->state != RuntimePackageState::verifying) {
    return std::unexpected(invalid_manifest("installed runtime package can only be recorded from verifying"));
  }
  if (state->selected_package_version.value_or("") != installed.manifest.package_version) {
    return std::unexpected(invalid_manifest("runtime state and installed package versions differ"));
  }
  auto next = RuntimeSelectionState::transition(*state, RuntimePackageState::installed_unverified);
  if (!next) return std::unexpected(next.error());
  if (auto saved = RuntimeSelectionState::save(state_path, *next); !saved) return std::unexpected(saved.error());
  return *next;
}

RuntimePackageResult<void> check_installed_runtime_package(const fs::path& root, std::string_view version,
                                                           std::span<const TrustedRuntimeKey> keys) {
  auto opened = open_installed_runtime_package(root, version, keys);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

RuntimePackageResult<void> check_installed_runtime_package(const fs::path& root, std::string_view version) {
  return check_installed_runtime_package(root, version, trusted_runtime_manifest_keys());
}

std::expected<std::size_t, MaintenanceFailure> purge_archived_runtime_states(const fs::path& root) {
  auto entries = list(root);
  if (!entries) return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure});
  std::size_t removed = 0;
  for (const fs::path& path : *entries) {
    if (!is_archived_runtime_state_name(path.filename().string())) continue;
    // The parent path is the canonical root that list resolved, not the caller's spelling of it,
    // which the direct-child check needs.
    if (!is_real_child_file(path.parent_path(), path, "archived runtime selection state")) {
      return std::unexpected(MaintenanceFailure{false, RuntimeMaintenanceCode::UnsafePackageLayout});
    }
    std::error_code error;
    // fs::remove returns false without an error when the entry is already gone, so a file that
    // vanished since the listing counts as a failure too.
    if (!fs::remove(path, error) || error) {
      return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure});
    }
    ++removed;
  }
  return removed;
}

std::expected<std::size_t, MaintenanceFailure> purge_runtime_removal_staging(const fs::path& root) {
  auto entries = list(root);
  if (!entries) return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure});
  std::size_t removed = 0;
  for (const fs::path& path : *entries) {
    if (!is_runtime_removal_staging_name(path.filename().string())) continue;
    auto tree = real_child_tree(path.parent_path(), path, "runtime removal staging directory");
    if (!tree) return std::unexpected(MaintenanceFailure{false, RuntimeMaintenanceCode::UnsafePackageLayout});
    std::error_code error;
    // remove_all treats an absent tree as nothing removed and no error, so only the error code is
    // tested; links inside the tree are deleted themselves, not followed.
    fs::remove_all(*tree, error);
    if (error) return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure});
    ++removed;
  }
  return removed;
}

// Unlike the purges of archived states and removal trees, this one checks the root itself before
// listing it and passes on the error of the check that failed instead of mapping it to a
// maintenance code.
RuntimePackageResult<std::size_t> purge_runtime_install_staging(const fs::path& root) {
  auto canonical = ensure_real_directory(root, "runtime package root");
  if (!canonical) return std::unexpected(canonical.error());
  auto entries = list(*canonical);
  if (!entries) return std::unexpected(io_error(entries.error()));
  std::size_t removed = 0;
  for (const fs::path& path : *entries) {
    if (!is_runtime_install_staging_name(path.filename().string())) continue;
    auto tree = real_child_tree(*canonical, path, "runtime install staging directory");
    if (!tree) return std::unexpected(tree.error());
    std::error_code error;
    fs::remove_all(*tree, error);
    if (error) return std::unexpected(io_error(error));
    ++removed;
  }
  return removed;
}

std::expected<std::size_t, InstallRecoveryFailure> purge_runtime_download_archives(const fs::path& root) {
  auto entries = list(root);
  if (!entries) return std::unexpected(InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo});
  std::size_t removed = 0;
  for (const fs::path& path : *entries) {
    if (!is_runtime_download_archive_name(path.filename().string())) continue;
    // Passing the entry's own parent makes the parent comparison in the called function hold even
    // if root was given as a link or a relative path. An archive that vanished since the listing
    // is success there and is still counted.
    if (auto gone = remove_runtime_download_archive(path.parent_path(), path); !gone) return std::unexpected(gone.error());
    ++removed;
  }
  return removed;
}

std::expected<void, InstallRecoveryFailure> remove_runtime_download_archive(const fs::path& root, const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo});
  }
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  // The real-file check looks for the same filename under the canonical root, so the parent
  // comparison is needed to tie it to the given path: with root /a/packs, /a/packs/sub/x.part
  // would be checked as /a/packs/x.part, and is refused. Paths are compared as written, so
  // /a/packs/ as root would not match /a/packs/x.part either.
  if (error || !is_real_child_file(canonical_root, canonical_root / path.filename(), "runtime download archive") ||
      path.parent_path() != root) {
    return std::unexpected(InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage});
  }
  if (!fs::remove(path, error) || error) {
    return std::unexpected(InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo});
  }
  return {};
}

}  // namespace kivo::app
