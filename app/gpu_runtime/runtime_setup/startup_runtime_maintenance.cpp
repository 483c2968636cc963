/*
 * Brings the runtime folder and its state file back into agreement after an earlier process
 * stopped halfway. The phases run in a fixed order: state file, pending removal, interrupted
 * installation, interrupted activation, orphaned versions. They pass almost nothing to each other
 * and load the state file anew, so each sees what the one before it saved. Each phase does its
 * work in a local lambda that returns at the first failure, and the phase then logs that failure
 * instead of handing it on. Only an unusable state file or a missing folder ends the pass early.
 */
#include "app/gpu_runtime/runtime_setup/startup_runtime_maintenance.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/gpu_runtime/runtime_setup/runtime_reconcile.h"
#include "app/inference/runtime_package/app_version_range.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_activation_marker.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using K = RuntimePackageErrorKind;
using Maintenance = RuntimeMaintenanceCode;
using Recovery = RuntimeInstallRecoveryCode;

auto maintenance_log() { return base::logger("app.runtime"); }

template <class Code>
using Failure = RuntimeMaintenanceFailure<Code>;

// Two overloads, so the log lines of both failure types can call the same name.
std::string code_name(Maintenance code) { return std::string(runtime_maintenance_code_name(code)); }
std::string code_name(Recovery code) { return std::string(runtime_install_recovery_code_name(code)); }

// What phase A leaves for the rest of the pass: go on, or end it.
enum class Continue : bool { no, yes };

// Answers yes only when the state file loads. Even a successful reset ends the pass, because the
// new default state no longer carries what the unreadable file said, and a sweep in the same pass
// could take the version in use for an orphan.
Continue recover_state(const fs::path& root) {
  const fs::path state_path = root / kRuntimeStateFileName;
  if (RuntimeSelectionState::load(state_path)) return Continue::yes;
  auto attempt = [&]() -> std::expected<std::optional<std::string>, MaintenanceFailure> {
    // The path must be a real file inside the root before it is read or renamed; otherwise the
    // entry is left as it is and the failure is not retryable.
    auto file = ensure_real_file(state_path, "runtime selection state");
    if (!file || !ensure_path_within(root, *file, "runtime selection state")) {
      return std::unexpected(MaintenanceFailure{false, Maintenance::UnsafePackageLayout});
    }
    std::error_code error;
    const auto size = fs::file_size(*file, error);
    if (error) return std::unexpected(MaintenanceFailure{true, Maintenance::StorageFailure});
    // The size is tested before the read, so a huge file is never pulled into memory. The empty
    // result means "left in place, already logged" and still ends the pass.
    if (size > kRuntimeStateMaxBytes) {
      maintenance_log()->warn("Preserved oversized optional runtime state ({} bytes); package mutation is disabled", size);
      return std::optional<std::string>{};
    }
    std::ifstream in(*file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(MaintenanceFailure{true, Maintenance::StorageFailure});
    // A file that parses but comes from a newer format is kept, since resetting it would throw
    // away state this code cannot read. A schemaVersion of 2 stays in place; 1, a missing field, a
    // negative number or the text "2" goes on to be archived.
    if (auto parsed = base::json::parse(text); parsed && parsed->is_object()) {
      const auto schema = parsed->find("schemaVersion");
      if (schema != parsed->end() && schema->is_number_unsigned() && schema->get<std::uint64_t>() > 1) {
        maintenance_log()->warn("Preserved optional runtime state from future schema {}; package mutation is disabled",
                                schema->get<std::uint64_t>());
        return std::optional<std::string>{};
      }
    }
    // Older archives go before the rename, so the archive made below is not among those purged. If
    // the purge fails, the state file has not been touched yet.
    if (auto purged = purge_archived_runtime_states(root); !purged) return std::unexpected(purged.error());
    // The random part keeps the rename from replacing an entry of the same name, which POSIX
    // rename would do without an error.
    const std::string archive_name = ".runtime-state-invalid-" + base::uuid_v4() + ".json";
    const fs::path archive = root / archive_name;
    if (std::rename(file->c_str(), archive.c_str()) != 0) {
      return std::unexpected(MaintenanceFailure{true, Maintenance::StorageFailure});
    }
    // When the default state cannot be saved, the original is moved back under its own name, so
    // the next start meets the same file and tries again. That move is best effort: the failure is
    // reported either way.
    if (!RuntimeSelectionState::save(state_path, RuntimeSelectionState{})) {
      (void)std::rename(archive.c_str(), file->c_str());
      return std::unexpected(MaintenanceFailure{true, Maintenance::StateCommitFailed});
    }
    return std::optional<std::string>{archive_name};
  };
  // Three outcomes: an error, the name of an archive, or an empty value for a file left in place
  // on purpose. The last was logged inside the lambda and gets no second line here.
  auto outcome = attempt();
  if (!outcome) {
    maintenance_log()->warn("Optional runtime state recovery failed closed: code={} retryable={}",
                            code_name(outcome.error().code), outcome.error().retryable);
  } else if (*outcome) {
    maintenance_log()->warn("Archived malformed optional runtime state as {}; package recovery is deferred until next startup",
                            **outcome);
  }
  return Continue::no;
}

// The NVIDIA root when it exists as a real directory inside `root`; none when it does not exist.
std::expected<std::optional<fs::path>, MaintenanceFailure> existing_nvidia_root(const fs::path& root) {
  const fs::path nvidia = root / kNvidiaRuntimePackageId;
  // Tested first because a folder that was never created is normal; without this the directory
  // check would report it as an unsafe layout.
  if (!runtime_entry_exists(nvidia)) return std::optional<fs::path>{};
  auto real = ensure_real_directory(nvidia, "runtime package root");
  if (!real || !ensure_path_within(root, *real, "runtime package root")) {
    return std::unexpected(MaintenanceFailure{false, Maintenance::UnsafePackageLayout});
  }
  return std::optional<fs::path>{*real};
}

// Deletes the version that `first` names and only then moves the state to absent. If the process
// stops or a step fails in between, the file still says pending_removal and the next start repeats
// the work.
void complete_removal(const fs::path& root, const RuntimeSelectionState& first) {
  std::size_t removed = 0;
  auto attempt = [&]() -> std::expected<void, MaintenanceFailure> {
    // Without a version there is no folder to point at, and joining an empty name would yield the
    // package root itself.
    if (!first.selected_package_version) return std::unexpected(MaintenanceFailure{false, Maintenance::InvalidState});
    auto nvidia = existing_nvidia_root(root);
    if (!nvidia) return std::unexpected(nvidia.error());
    if (*nvidia) {
      if (auto purged = purge_runtime_removal_staging(**nvidia); !purged) return std::unexpected(purged.error());
      const fs::path version_dir = **nvidia / *first.selected_package_version;
      // A missing folder is no error: an earlier attempt may have deleted it and then failed to
      // save the state.
      if (runtime_entry_exists(version_dir)) {
        if (auto gone = remove_runtime_package_dir(**nvidia, version_dir); !gone) return std::unexpected(gone.error());
        ++removed;
      }
    }
    const fs::path state_path = root / kRuntimeStateFileName;
    auto again = RuntimeSelectionState::load(state_path);
    if (!again) return std::unexpected(MaintenanceFailure{false, Maintenance::InvalidState});
    // The state is loaded again after the deletion and compared with the one the decision was
    // based on. If anything changed meanwhile, the newer content stays and the removal remains
    // pending, rather than being overwritten with absent.
    if (*again != first) return std::unexpected(MaintenanceFailure{true, Maintenance::StateChanged});
    auto absent = RuntimeSelectionState::transition(*again, RuntimePackageState::absent);
    if (!absent) return std::unexpected(MaintenanceFailure{false, Maintenance::InvalidState});
    if (!RuntimeSelectionState::save(state_path, *absent)) {
      return std::unexpected(MaintenanceFailure{true, Maintenance::StateCommitFailed});
    }
    return {};
  };
  if (auto done = attempt(); done) {
    // `removed` is 0 or 1 here, with 0 meaning that the folder was already gone and only the state
    // had to be completed.
    maintenance_log()->info("Completed optional runtime removal: package={} removed_directories={}",
                            first.selected_package_version.value_or(""), removed);
  } else {
    maintenance_log()->warn("Optional runtime removal remains pending: code={} retryable={}",
                            code_name(done.error().code), done.error().retryable);
  }
}

// Errors of a verification that a later start may not meet again.
bool may_pass_later(const RuntimePackageError& error) {
  // Decides between waiting and rejecting in recover_installation: these kinds keep the verifying
  // state and the files, while any other kind leads to quarantine. An unsupported app version, for
  // example, may fit after the app is updated, and an I/O error may be gone next time.
  return error.kind == K::AppVersionUnsupported || error.kind == K::PromotionFailed ||
         error.kind == K::UntrustedSigningKey || error.kind == K::StateWrite || error.kind == K::Io;
}

// The complete check of a version folder left by an interrupted verification.
RuntimePackageResult<InstalledRuntimeArchive> verify_installed_folder(const fs::path& nvidia, const fs::path& version_dir,
                                                                      std::string_view version,
                                                                      std::span<const TrustedRuntimeKey> keys,
                                                                      std::string_view app_version) {
  // The checks build on each other: first where the folder and manifest lie, then the manifest
  // itself, then the files it lists. The first failure is returned with its own kind, which the
  // caller uses to choose between a retry and quarantine.
  constexpr std::string_view kDirLabel = "installed runtime package directory";
  constexpr std::string_view kManifestLabel = "installed runtime manifest";
  auto dir = ensure_real_directory(version_dir, kDirLabel);
  if (!dir) return std::unexpected(dir.error());
  if (auto inside = ensure_path_within(nvidia, *dir, kDirLabel); !inside) return std::unexpected(inside.error());
  auto manifest_file = ensure_real_file(*dir / kRuntimeManifestFileName, kManifestLabel);
  if (!manifest_file) return std::unexpected(manifest_file.error());
  // The manifest is held against the version folder and not just the package root, so a path that
  // leads into a neighbouring version is refused.
  if (auto inside = ensure_path_within(*dir, *manifest_file, kManifestLabel); !inside) return std::unexpected(inside.error());
  std::error_code error;
  const auto size = fs::file_size(*manifest_file, error);
  if (error) return std::unexpected(io_error(error));
  // Both bounds are tested before the content is read into memory; an empty file is refused here
  // as well, with the same message.
  if (size == 0 || size > kRuntimeManifestMaxBytes) {
    return std::unexpected(invalid_manifest("installed runtime manifest exceeds its bounded size"));
  }
  std::ifstream in(*manifest_file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This has to succeed before any field of the manifest is used, because the app range, version,
  // file list and licences below all come from it.
  auto manifest = load_trusted_runtime_manifest(bytes, keys);
  if (!manifest) return std::unexpected(manifest.error());
  // Comes before the library files are gone through, so a package this app cannot run is turned
  // down without that work.
  if (auto range = check_app_version_range(manifest->app_version_range, app_version); !range) {
    return std::unexpected(range.error());
  }
  // The folder was found through the version in the state; this makes sure that a folder named for
  // one version does not hold the package of another.
  if (manifest->package_version != version) {
    return std::unexpected(invalid_manifest("installed runtime and verifying state versions differ"));
  }
  if (auto files = verify_runtime_package_contents(*dir / kRuntimeLibraryDirName, manifest->files); !files) {
    return std::unexpected(files.error());
  }
  if (auto layout = validate_runtime_package_directory(*dir, manifest->licenses); !layout) {
    return std::unexpected(layout.error());
  }
  // The manifest is moved only now, after its file list and licences have been used.
  return InstalledRuntimeArchive{std::move(*manifest), *dir, *dir / kRuntimeLibraryDirName};
}

// Acts on two states only. Downloading is undone and becomes absent. Verifying ends as absent when
// no version folder exists, as an installed package when the folder passes every check, as
// quarantined when it is rejected for good, or unchanged when a later start may succeed. Any other
// state returns at once with nothing touched.
void recover_installation(const fs::path& root, std::span<const TrustedRuntimeKey> keys, std::string_view app_version) {
  const fs::path state_path = root / kRuntimeStateFileName;
  auto attempt = [&]() -> std::expected<void, InstallRecoveryFailure> {
    auto state = RuntimeSelectionState::load(state_path);
    if (!state) return std::unexpected(InstallRecoveryFailure{false, Recovery::InvalidState});
    // Shared by the two paths that undo an installation. It starts from the `state` loaded above,
    // so it must run before anything else saves the file.
    auto to_absent = [&]() -> std::expected<void, InstallRecoveryFailure> {
      auto absent = RuntimeSelectionState::transition(*state, RuntimePackageState::absent);
      if (!absent) return std::unexpected(InstallRecoveryFailure{false, Recovery::InvalidState});
      if (!RuntimeSelectionState::save(state_path, *absent)) {
        return std::unexpected(InstallRecoveryFailure{true, Recovery::StateCommitFailed});
      }
      return {};
    };
    if (state->state == RuntimePackageState::downloading) {
      // The archives go first and the state is saved last. If the purge fails, the state still
      // says downloading and the next start tries again.
      auto removed = purge_runtime_download_archives(root);
      if (!removed) return std::unexpected(removed.error());
      if (auto saved = to_absent(); !saved) return saved;
      maintenance_log()->warn("Recovered interrupted optional runtime download: removed_downloads={}", *removed);
      return {};
    }
    if (state->state != RuntimePackageState::verifying) return {};
    if (!state->selected_package_version) return std::unexpected(InstallRecoveryFailure{false, Recovery::InvalidState});
    auto dirs = runtime_package_storage_dir(root);
    if (!dirs) return std::unexpected(dirs.error());
    const fs::path version_dir = dirs->nvidia_root / *state->selected_package_version;
    // No version folder means the package never reached its final place, so only staging folders
    // and downloaded archives can be left and both can be cleared.
    if (!runtime_entry_exists(version_dir)) {
      auto staging = purge_runtime_install_staging(dirs->nvidia_root);
      if (!staging) return std::unexpected(InstallRecoveryFailure{true, Recovery::RecoveryRequired});
      auto downloads = purge_runtime_download_archives(root);
      if (!downloads) return std::unexpected(downloads.error());
      if (auto saved = to_absent(); !saved) return saved;
      maintenance_log()->warn(
          "Recovered interrupted optional runtime verification: removed_downloads={} removed_staging_directories={}",
          *downloads, *staging);
      return {};
    }
    auto installed = verify_installed_folder(dirs->nvidia_root, version_dir, *state->selected_package_version, keys,
                                             app_version);
    if (!installed) {
      maintenance_log()->warn("Optional runtime installation check failed: {}", installed.error().text());
      // Nothing is saved or deleted on this path, so the next start finds the verifying state and
      // runs the whole check again.
      if (may_pass_later(installed.error())) return std::unexpected(InstallRecoveryFailure{true, Recovery::RecoveryRequired});
      // Quarantine changes the state file only; the rejected folder stays on disk. The reason code
      // is the one the header declares.
      auto quarantined = RuntimeSelectionState::quarantine(*state, kRuntimeInstallRecoveryRejected);
      if (!quarantined) return std::unexpected(InstallRecoveryFailure{false, Recovery::InvalidState});
      if (!RuntimeSelectionState::save(state_path, *quarantined)) {
        return std::unexpected(InstallRecoveryFailure{true, Recovery::StateCommitFailed});
      }
      maintenance_log()->warn("Quarantined rejected optional runtime installation during startup recovery: package={}",
                              *state->selected_package_version);
      return {};
    }
    // The state is brought in line with the package before the archives are purged, so the
    // download is given up only once the installation is on record.
    if (!reconcile_runtime_state_with_installed_package(state_path, *installed)) {
      return std::unexpected(InstallRecoveryFailure{true, Recovery::StateCommitFailed});
    }
    auto downloads = purge_runtime_download_archives(root);
    if (!downloads) return std::unexpected(downloads.error());
    maintenance_log()->info("Recovered completed optional runtime installation: package={} removed_downloads={}",
                            *state->selected_package_version, *downloads);
    return {};
  };
  if (auto done = attempt(); !done) {
    maintenance_log()->warn("Optional runtime installation recovery remains pending: code={} retryable={}",
                            code_name(done.error().code), done.error().retryable);
  }
}

// The marker and the state are read together. A marker beside pending_activation means that an
// activation began and did not finish, so the package is quarantined. A marker beside any other
// state is just a leftover and is deleted.
void recover_activation(const fs::path& root) {
  auto attempt = [&]() -> std::expected<void, std::string> {
    auto real = ensure_real_directory(root, "runtime package root");
    if (!real) return std::unexpected(real.error().text());
    const fs::path marker = *real / kRuntimeActivationMarkerName;
    struct stat info {};
    // lstat sees the entry itself, so even a link to nowhere counts as a marker. Only ENOENT means
    // that there is nothing to recover; any other error defers the recovery with the marker
    // untouched.
    if (::lstat(marker.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(std::string("optional runtime activation marker could not be inspected"));
    }
    auto record = read_runtime_activation_marker(marker);
    // The marker's content is used for the log alone. A damaged marker gives "unknown" and does
    // not stop the recovery, because the entry's existence and the state file decide.
    const std::string package = record ? record->package_version : "unknown";
    auto state = RuntimeSelectionState::load(*real / kRuntimeStateFileName);
    if (!state) return std::unexpected(std::string("optional runtime state is invalid during startup recovery"));
    if (state->state != RuntimePackageState::pending_activation) {
      // A marker that cannot be deleted is only logged, and the next start comes back to this
      // branch.
      const bool removed = remove_runtime_activation_marker(marker).has_value();
      maintenance_log()->warn("Cleaned completed optional runtime activation marker: package={} marker_removed={}", package,
                              removed);
      return {};
    }
    if (!state->selected_package_version) {
      return std::unexpected(std::string("pending optional runtime has no package identity"));
    }
    auto quarantined = RuntimeSelectionState::quarantine(*state, kRuntimeActivationCrashed);
    if (!quarantined) return std::unexpected(std::string("interrupted optional runtime could not be quarantined"));
    // The quarantine is saved before the marker goes. If the process ends between the two, the
    // next start finds a marker with a state that is no longer pending and merely cleans up. The
    // other order could leave pending_activation with no sign of the crash.
    if (!RuntimeSelectionState::save(*real / kRuntimeStateFileName, *quarantined)) {
      return std::unexpected(std::string("interrupted optional runtime quarantine could not be saved"));
    }
    const bool removed = remove_runtime_activation_marker(marker).has_value();
    maintenance_log()->warn("Recovered interrupted optional runtime activation: package={} quarantined=true marker_removed={}",
                            *state->selected_package_version, removed);
    return {};
  };
  if (auto done = attempt(); !done) {
    maintenance_log()->warn("Optional runtime activation recovery was deferred: {}", done.error());
  }
}

// Deletes a version folder only when the state names it neither as selected nor as last known good
// and it opens as an installed package with the given keys. Entries that fail a check stay and are
// counted.
void remove_orphans(const fs::path& root, std::span<const TrustedRuntimeKey> keys) {
  std::vector<std::string> removed;
  std::size_t preserved = 0;
  auto attempt = [&]() -> std::expected<void, MaintenanceFailure> {
    auto state = RuntimeSelectionState::load(root / kRuntimeStateFileName);
    if (!state) return std::unexpected(MaintenanceFailure{false, Maintenance::InvalidState});
    auto nvidia = existing_nvidia_root(root);
    if (!nvidia) return std::unexpected(nvidia.error());
    if (!*nvidia) return {};
    std::error_code error;
    // The paths are collected before anything is deleted, because it is unspecified whether a
    // directory iterator notices entries removed while it runs. A listing that breaks off with an
    // error deletes nothing.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(**nvidia, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) return std::unexpected(MaintenanceFailure{true, Maintenance::StorageFailure});
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      if (!base::is_valid_utf8(name)) {
        ++preserved;
        continue;
      }
      // Hidden entries are passed over without being counted as preserved.
      if (name.starts_with('.')) continue;
      if (!is_safe_runtime_version_segment(name)) {
        ++preserved;
        continue;
      }
      // An empty optional equals no string, so a state without a version protects no folder by
      // name. The last known good version is spared so that it stays on disk beside the selected
      // one.
      if (name == state->selected_package_version || name == state->last_known_good_package_version) continue;
      if (!open_installed_runtime_package(**nvidia, name, keys)) {
        ++preserved;
        continue;
      }
      // The first failed deletion ends the sweep and leaves the remaining entries for a later
      // start.
      if (auto gone = remove_runtime_package_dir(**nvidia, entry); !gone) return std::unexpected(gone.error());
      removed.push_back(name);
    }
    return {};
  };
  auto done = attempt();
  // Both counters live outside the lambda, so what was deleted before a failure is still logged.
  if (!removed.empty()) {
    maintenance_log()->info("Removed verified orphan optional runtime packages: {}", fmt::join(removed, ", "));
  }
  if (preserved != 0) maintenance_log()->info("Preserved {} unverified optional runtime storage entries", preserved);
  if (!done) {
    maintenance_log()->warn("Optional runtime orphan cleanup failed closed: code={} retryable={}",
                            code_name(done.error().code), done.error().retryable);
  }
}

}  // namespace

void run_startup_runtime_maintenance(const std::expected<fs::path, std::string>& packs_dir,
                                     std::span<const TrustedRuntimeKey> keys, std::string_view app_version) {
  if (!packs_dir) {
    maintenance_log()->error("Optional runtime maintenance disabled for this launch: {}", packs_dir.error());
    return;
  }
  const fs::path& root = *packs_dir;
  // A missing folder means there is nothing to repair, and the pass does not create one.
  if (!runtime_entry_exists(root)) return;
  if (recover_state(root) == Continue::no) return;
  // The state is loaded again because recover_state answers only whether to go on. The removal
  // runs before the other phases, so they see the state it leaves behind.
  if (auto state = RuntimeSelectionState::load(root / kRuntimeStateFileName);
      state && state->state == RuntimePackageState::pending_removal) {
    complete_removal(root, *state);
  }
  // Tested anew before each remaining phase, so the pass ends quietly once the folder has
  // disappeared.
  if (!runtime_entry_exists(root)) return;
  recover_installation(root, keys, app_version);
  if (!runtime_entry_exists(root)) return;
  recover_activation(root);
  if (!runtime_entry_exists(root)) return;
  // Runs last because the earlier phases can still change the state that decides which folders are
  // spared.
  remove_orphans(root, keys);
}

}  // namespace kivo::app
