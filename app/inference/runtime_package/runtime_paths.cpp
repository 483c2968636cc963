/*
 * Checks, creates and deletes the runtime package folders, with POSIX calls where a link must be
 * told apart from its target. The ensure_real_* functions turn a caller's path into a canonical
 * one, and ensure_path_within then compares such a result with a root that must be canonical too.
 * Storage creation goes down one level at a time through these checks, and removal runs them both
 * before and after it renames the tree. Nothing is remembered between calls, so a result describes
 * the disk only at the moment of the check. The maintenance and recovery failures pair a code with
 * a flag that says whether trying again may help.
 */
#include "app/inference/runtime_package/runtime_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include "kivo-base/files.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// lstat describes a link itself, where stat would describe its target, so callers can tell a
// symbolic link to a directory from a directory. errno is read at once, before another call can
// overwrite it.
RuntimePackageResult<struct stat> lstat_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(io_errno(errno));
  return info;
}

RuntimePackageResult<fs::path> canonical_path(const fs::path& path) {
  // With a null buffer realpath allocates the result with malloc, so std::free is the matching
  // deleter. The returned path copies the text before the buffer is released. An entry that does
  // not exist is an error here.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(io_errno(errno));
  return fs::path(resolved.get());
}

// Folds A to Z by hand, so the result does not depend on the process locale. Other bytes stay as
// they are, which means non-ASCII letters still differ by case.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view runtime_maintenance_code_name(RuntimeMaintenanceCode code) {
  // There is no default case: an enumerator added to RuntimeMaintenanceCode needs its own line
  // here, or it drops out of the switch.
  switch (code) {
    case RuntimeMaintenanceCode::AlreadyRunning: return "AlreadyRunning";
    case RuntimeMaintenanceCode::InvalidState: return "InvalidState";
    case RuntimeMaintenanceCode::StateChanged: return "StateChanged";
    case RuntimeMaintenanceCode::StorageFailure: return "StorageFailure";
    case RuntimeMaintenanceCode::UnsafePackageLayout: return "UnsafePackageLayout";
    case RuntimeMaintenanceCode::PackageVerificationFailed: return "PackageVerificationFailed";
    case RuntimeMaintenanceCode::StateCommitFailed: return "StateCommitFailed";
  }
  return "";
}

std::string_view runtime_install_recovery_code_name(RuntimeInstallRecoveryCode code) {
  switch (code) {
    case RuntimeInstallRecoveryCode::InvalidStorage: return "InvalidStorage";
    case RuntimeInstallRecoveryCode::InvalidState: return "InvalidState";
    case RuntimeInstallRecoveryCode::ArtifactRejected: return "ArtifactRejected";
    case RuntimeInstallRecoveryCode::TransientIo: return "TransientIo";
    case RuntimeInstallRecoveryCode::StateCommitFailed: return "StateCommitFailed";
    case RuntimeInstallRecoveryCode::RecoveryRequired: return "RecoveryRequired";
  }
  return "";
}

RuntimePackageResult<fs::path> ensure_real_directory(const fs::path& path, std::string_view label) {
  auto info = lstat_entry(path);
  if (!info) return std::unexpected(info.error());
  // Only the last component is tested. A link higher up is resolved by realpath: with /data linked
  // to /mnt/d, /data/packs is accepted and comes back as /mnt/d/packs. Callers must go on with the
  // returned path, not the one they passed in.
  if (!S_ISDIR(info->st_mode)) return std::unexpected(invalid_manifest(std::string(label) + " must be a real directory"));
  return canonical_path(path);
}

RuntimePackageResult<fs::path> ensure_real_file(const fs::path& path, std::string_view label) {
  auto info = lstat_entry(path);
  if (!info) return std::unexpected(info.error());
  if (S_ISDIR(info->st_mode) || S_ISLNK(info->st_mode)) {
    return std::unexpected(invalid_manifest(std::string(label) + " must be a real file"));
  }
  return canonical_path(path);
}

RuntimePackageResult<void> ensure_path_within(const fs::path& root, const fs::path& path, std::string_view label) {
  const fs::path parent = path.parent_path();
  // This compares names and does not read the disk, so both paths must be canonical; a trailing
  // ".." would otherwise count as a child. With root /a/packs, /a/packs/x passes, while /a/packs
  // itself and /a/packs/x/y are refused.
  if (!path.has_relative_path() || parent.empty() || parent == path || parent != root) {
    return std::unexpected(invalid_manifest(std::string(label) + " escapes its verified parent directory"));
  }
  return {};
}

bool is_safe_runtime_version_segment(std::string_view version) {
  // The dot names are refused here because the loop accepts '.' as a character. "1.2.0-rc_1"
  // passes, ".." and "1/2" do not, so a version joined to a folder stays exactly one level below
  // it.
  if (version.empty() || version == "." || version == "..") return false;
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

RuntimePackageResult<void> check_runtime_version_segment(std::string_view version) {
  if (!is_safe_runtime_version_segment(version)) {
    return std::unexpected(invalid_manifest("runtime package version is not a safe path segment"));
  }
  return {};
}

bool is_runtime_uuid_text(std::string_view text) {
  // The prefix is 9 characters long, and braces add 2 to the 36 of the hyphenated form, hence 38.
  // Only one wrapper is removed: "urn:uuid:{...}" still has 38 characters afterwards and fails the
  // length tests.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8-4-4-4-12 put the hyphens at 8, 13 (8 + 1 + 4), 18 and 23; the remaining
    // positions must hold hexadecimal digits.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_safe_runtime_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

std::expected<fs::path, std::string> runtime_packs_dir(const platform::Paths& paths) {
  auto roaming = paths.roaming_data_dir();
  if (!roaming) {
    return std::unexpected(std::string("Failed to resolve runtime package directory: ") +
                           "the roaming data folder is unknown (neither XDG_DATA_HOME nor HOME is usable)");
  }
  return *roaming / kRuntimePacksDirName;
}

std::expected<fs::path, std::string> optional_runtime_root(const fs::path& path) {
  // A path with a trailing slash has an empty filename and is refused before the disk is read.
  if (path.filename() != kRuntimePacksDirName) return std::unexpected(std::string("optional runtime root is invalid"));
  auto root = ensure_real_directory(path, "runtime package root");
  if (!root) return std::unexpected(std::string("optional runtime root is invalid"));
  return *root;
}

std::expected<fs::path, MaintenanceFailure> maintenance_runtime_root(const fs::path& path) {
  // A wrong name stays wrong on the next start, so it is not retryable. A failed directory check
  // is, even when the entry is missing or is a link.
  if (path.filename() != kRuntimePacksDirName) {
    return std::unexpected(MaintenanceFailure{false, RuntimeMaintenanceCode::InvalidState});
  }
  auto root = ensure_real_directory(path, "runtime package root");
  if (!root) return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure});
  return *root;
}

std::expected<fs::path, InstallRecoveryFailure> ensure_runtime_storage_child(const fs::path& parent,
                                                                             std::string_view name) {
  const fs::path child = parent / name;
  struct stat info {};
  if (::lstat(child.c_str(), &info) != 0) {
    // Only a missing entry leads to creation. Another process may create it between lstat and
    // mkdir, so EEXIST is no failure: whatever is there by then must pass the same checks below.
    if (errno != ENOENT) return std::unexpected(InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage});
    if (::mkdir(child.c_str(), base::kOwnFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo});
    }
  }
  constexpr std::string_view kLabel = "runtime package storage directory";
  auto canonical = ensure_real_directory(child, kLabel);
  if (!canonical || !ensure_path_within(parent, *canonical, kLabel)) {
    return std::unexpected(InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage});
  }
  return *canonical;
}

std::expected<RuntimeStorageDirs, InstallRecoveryFailure> runtime_package_storage_dir(const fs::path& packs_dir) {
  if (packs_dir.filename() != kRuntimePacksDirName) {
    return std::unexpected(InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage});
  }
  std::error_code error;
  // Ancestors come first, since realpath resolves only what exists. Each canonical result then
  // serves as the parent of the next level, which the containment check in
  // ensure_runtime_storage_child depends on.
  base::create_own_folders(packs_dir.parent_path(), error);
  if (error) return std::unexpected(InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo});
  auto parent = ensure_real_directory(packs_dir.parent_path(), "runtime package storage parent");
  if (!parent) return std::unexpected(InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage});
  auto packs = ensure_runtime_storage_child(*parent, kRuntimePacksDirName);
  if (!packs) return std::unexpected(packs.error());
  auto nvidia = ensure_runtime_storage_child(*packs, kNvidiaRuntimePackageId);
  if (!nvidia) return std::unexpected(nvidia.error());
  return RuntimeStorageDirs{*packs, *nvidia};
}

// Stops at the first violation and judges only the entries it meets. An empty directory passes, so
// success does not prove that a manifest is present.
RuntimePackageResult<void> check_runtime_package_layout(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return std::unexpected(io_error(error));
  std::uint64_t files = 0;
  std::set<std::string> seen;
  // When increment() fails it sets error and becomes the end iterator, so the loop ends as if the
  // listing were complete. The test after the loop tells the two apart; without it a partly read
  // folder would pass.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path entry_path = entries->path();
    const std::string name = entry_path.filename().string();
    auto info = lstat_entry(entry_path);
    if (!info) return std::unexpected(info.error());
    if (S_ISLNK(info->st_mode)) return std::unexpected(package_error(RuntimePackageErrorKind::UndeclaredFile, name));
    const std::string lower = ascii_lower(name);
    const bool declared = lower == kRuntimeManifestFileName || lower == kRuntimeLibraryDirName ||
                          lower == kRuntimeLicensesDirName;
    // Names differing only in letter case are distinct entries here: one of them would go unchecked.
    if (!declared || !seen.insert(lower).second) {
      return std::unexpected(package_error(RuntimePackageErrorKind::UndeclaredFile, name));
    }
    if (lower == kRuntimeManifestFileName) {
      if (S_ISDIR(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > kRuntimeManifestMaxBytes) {
        return std::unexpected(package_error(RuntimePackageErrorKind::UndeclaredFile, name));
      }
      ++files;
    } else {
      if (!S_ISDIR(info->st_mode)) return std::unexpected(package_error(RuntimePackageErrorKind::UndeclaredFile, name));
      constexpr std::string_view kLabel = "runtime install staging child directory";
      // The containment check needs a canonical root, and the caller may have passed a path that
      // runs through a link.
      auto canonical_dir = canonical_path(directory);
      if (!canonical_dir) return std::unexpected(canonical_dir.error());
      auto child = ensure_real_directory(entry_path, kLabel);
      if (!child) return std::unexpected(child.error());
      if (auto within = ensure_path_within(*canonical_dir, *child, kLabel); !within) {
        return std::unexpected(within.error());
      }
      fs::directory_iterator inner(*child, error);
      if (error) return std::unexpected(io_error(error));
      for (; inner != fs::directory_iterator(); inner.increment(error)) {
        const std::string file_name = inner->path().filename().string();
        auto file_info = lstat_entry(inner->path());
        if (!file_info) return std::unexpected(file_info.error());
        // There is no third level: a folder inside linux-x64 or licenses is refused, so the file
        // count misses nothing below it.
        if (S_ISDIR(file_info->st_mode) || S_ISLNK(file_info->st_mode)) {
          return std::unexpected(package_error(RuntimePackageErrorKind::UndeclaredFile, file_name));
        }
        // Linux allows '\\' and ':' in file names, so an entry read from the disk can still fail
        // this test.
        if (!is_safe_runtime_file_name(file_name)) {
          return std::unexpected(package_error(RuntimePackageErrorKind::UnsafeFileName, file_name));
        }
        ++files;
      }
      if (error) return std::unexpected(io_error(error));
    }
    // Tested after each top-level entry, once its folder has been listed in full. The manifest
    // counts too: with it, 192 files in the two folders make 193 and pass, one more is refused.
    if (files > kRuntimePackageMaxFiles) {
      return std::unexpected(package_error(RuntimePackageErrorKind::ArchiveLimits,
                                           "install staging contains too many files"));
    }
  }
  if (error) return std::unexpected(io_error(error));
  return {};
}

std::expected<void, MaintenanceFailure> remove_runtime_package_dir(const fs::path& root, const fs::path& package) {
  const MaintenanceFailure unsafe{false, RuntimeMaintenanceCode::UnsafePackageLayout};
  const MaintenanceFailure storage{true, RuntimeMaintenanceCode::StorageFailure};
  // The steps run in order and stop at the first failure, so containment and layout are tested on
  // the canonical path. The root must be canonical already.
  auto checked_tree = [&](const fs::path& path, std::string_view label) -> bool {
    auto canonical = ensure_real_directory(path, label);
    return canonical && ensure_path_within(root, *canonical, label) && check_runtime_package_layout(*canonical);
  };
  if (!checked_tree(package, "runtime package directory")) return std::unexpected(unsafe);
  // The new name lies in the same root, so the tree leaves its old name in a single rename, and
  // the UUID keeps it from meeting the leftover of an earlier removal.
  const fs::path staging = root / (".remove-" + base::uuid_v4());
  if (::rename(package.c_str(), staging.c_str()) != 0) return std::unexpected(storage);
  // The tree may have changed between the first check and the rename, so it is checked again under
  // its new name. On failure it stays there: nothing is deleted or moved back.
  if (!checked_tree(staging, "runtime removal staging directory")) return std::unexpected(unsafe);
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) return std::unexpected(storage);
  return {};
}

StagingDirRemoval::~StagingDirRemoval() {
  // release() leaves an empty path, which skips the removal. The error_code overload reports file
  // system errors through its argument, since an exception leaving a destructor would end the
  // program.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace kivo::app
