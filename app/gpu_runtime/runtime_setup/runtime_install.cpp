/*
 * Carries the optional runtime package through install, scheduled removal and retry, with the
 * selection-state file in the packs directory as the record of where it stands. An install takes
 * the operation slot, fetches and checks the manifest, saves a downloading record, streams the
 * archive under a clean-up guard, then verifies, unpacks and records the package. Removal and
 * retry take the slot and the mutation, load the record again under both, and save a changed one.
 * The binders at the end move this blocking work onto the blocking pool and turn results and
 * failures into JSON replies. Only cancellation answers at once.
 */
#include "app/gpu_runtime/runtime_setup/runtime_install.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/inference/runtime_package/app_version_range.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using Code = RuntimeDistributionError::Code;

auto runtime_log() { return base::logger("app.runtime"); }
using Recovery = RuntimeInstallRecoveryCode;
using Maintenance = RuntimeMaintenanceCode;

// Folds the install task's codes into the two the front end sees and carries the retry flag over
// unchanged. For example, StateCommitFailed with retryable true becomes STORAGE_FAILURE with true,
// while ArtifactRejected with false becomes INSTALLATION_FAILED with false.
RuntimeDistributionError as_distribution_error(const InstallRecoveryFailure& failure) {
  switch (failure.code) {
    case Recovery::InvalidState:
    case Recovery::ArtifactRejected:
    case Recovery::RecoveryRequired:
      return {Code::INSTALLATION_FAILED, failure.retryable};
    case Recovery::InvalidStorage:
    case Recovery::TransientIo:
    case Recovery::StateCommitFailed:
      break;
  }
  return {Code::STORAGE_FAILURE, failure.retryable};
}

// These two helpers take the retry flag first, matching the field order of their structs, whereas
// RuntimeDistributionError is built with the code first.
InstallRecoveryFailure recovery(bool retryable, Recovery code) { return {retryable, code}; }
MaintenanceFailure maintenance(bool retryable, Maintenance code) { return {retryable, code}; }

}  // namespace

// Touches no file: the archive need not exist yet, and `downloading` must be the exact record
// already saved, because the destructor compares the file with it.
RuntimeDownloadGuard::RuntimeDownloadGuard(RuntimeStorageDirs dirs, fs::path archive, RuntimeSelectionState downloading)
    : dirs_(std::move(dirs)), archive_(std::move(archive)), downloading_(std::move(downloading)) {}

// Undoes an attempt that ended early. Results are ignored because a destructor has no caller to
// report to.
RuntimeDownloadGuard::~RuntimeDownloadGuard() {
  // The install task marks the archive removed only after it has marked the state advanced, so
  // leaving here never skips a state reset that is still due.
  if (archive_removed_) return;
  (void)remove_runtime_download_archive(dirs_.packs_root, archive_);
  // Once advanced, the file holds verifying or a later outcome, which belongs to the install task
  // and must not be put back to absent from here.
  if (state_advanced_) return;
  auto current = RuntimeSelectionState::load(state_path());
  // The whole record is compared, not just its state, so a record that something else has written
  // since is left as it is.
  if (!current || *current != downloading_) return;
  auto absent = RuntimeSelectionState::transition(*current, RuntimePackageState::absent);
  if (absent) (void)RuntimeSelectionState::save(state_path(), *absent);
}

// Takes the manifest by value and hands it back on success, so it can be chained onto the loading
// step. The range is tested first, so a manifest that fails both tests reports the range error.
RuntimePackageResult<RuntimeManifest> check_manifest_matches_selection(RuntimeManifest manifest,
                                                                       std::string_view app_version,
                                                                       const RuntimeSelectionState& downloading) {
  if (auto range = check_app_version_range(manifest.app_version_range, app_version); !range) {
    return std::unexpected(range.error());
  }
  if (manifest.package_version != downloading.selected_package_version.value_or("")) {
    return std::unexpected(invalid_manifest("downloaded runtime package version does not match the selected release"));
  }
  return manifest;
}

// Works in a fixed order: check the archive path, move the record from downloading to verifying,
// check the manifest again, unpack, record, delete the archive. Failures before the verifying
// record is saved leave the clean-up to the guard's destructor. Later ones that return an error
// remove the archive here.
std::expected<RuntimeSelectionState, InstallRecoveryFailure> run_runtime_install_task(
    RuntimeDownloadGuard& guard, std::string_view manifest_bytes, std::string_view app_version,
    std::span<const TrustedRuntimeKey> keys) {
  constexpr std::string_view kArchiveLabel = "runtime download archive";
  auto archive = ensure_real_file(guard.archive(), kArchiveLabel);
  // An archive that ensure_real_file refuses may be retried, since the next attempt downloads to a
  // new name. One outside packs_root is refused for good.
  if (!archive) return std::unexpected(recovery(true, Recovery::ArtifactRejected));
  if (!ensure_path_within(guard.dirs().packs_root, *archive, kArchiveLabel)) {
    return std::unexpected(recovery(false, Recovery::ArtifactRejected));
  }
  auto state = RuntimeSelectionState::load(guard.state_path());
  // The file must still hold exactly the record this attempt saved. Otherwise another writer has
  // changed it, and going on would overwrite that change.
  if (!state || *state != guard.downloading()) return std::unexpected(recovery(false, Recovery::InvalidState));
  auto verifying = RuntimeSelectionState::transition(*state, RuntimePackageState::verifying);
  if (!verifying) return std::unexpected(recovery(false, Recovery::InvalidState));
  if (!RuntimeSelectionState::save(guard.state_path(), *verifying)) {
    return std::unexpected(recovery(true, Recovery::StateCommitFailed));
  }
  // Set only after the save has succeeded. If set earlier, a failed save would leave the
  // downloading record in place, and the next install would be refused because it starts only from
  // absent.
  guard.mark_state_advanced();

  // Shared ending for failures after the verifying record is on file: log the cause, let
  // settle_runtime_install_failure work out the outcome from that record, then drop the archive.
  // The archive is marked removed whatever the removal returned, so the destructor does not try
  // again.
  auto settle = [&](const RuntimePackageError& error) {
    runtime_log()->warn("Optional runtime installation failed: {}", error.text());
    const InstallRecoveryFailure outcome = settle_runtime_install_failure(guard.state_path(), *verifying, error);
    (void)remove_runtime_download_archive(guard.dirs().packs_root, guard.archive());
    guard.mark_archive_removed();
    return outcome;
  };
  // The manifest is parsed again from the raw bytes, so this task relies on its own check and not
  // on one made by its caller.
  auto manifest = load_trusted_runtime_manifest(manifest_bytes, keys);
  if (manifest) manifest = check_manifest_matches_selection(std::move(*manifest), app_version, *verifying);
  if (!manifest) return std::unexpected(settle(manifest.error()));
  auto installed = install_runtime_archive(guard.dirs().nvidia_root, guard.archive(), manifest_bytes, app_version, keys);
  if (!installed) return std::unexpected(settle(installed.error()));

  // The package is already installed at this point, so a failure to record it does not go through
  // settle. The archive is no longer needed either way and is deleted before the result is looked
  // at.
  auto recorded = reconcile_runtime_state_with_installed_package(guard.state_path(), *installed);
  (void)remove_runtime_download_archive(guard.dirs().packs_root, guard.archive());
  guard.mark_archive_removed();
  if (!recorded) {
    runtime_log()->warn("Optional runtime installation could not be recorded: {}", recorded.error().text());
    // Reaches the front end as STORAGE_FAILURE with retryable true, through as_distribution_error.
    return std::unexpected(recovery(true, Recovery::StateCommitFailed));
  }
  return *recorded;
}

// Runs under an operation guard that the caller already holds. Up to the save of the downloading
// record a failure needs no undoing here. After it, each early return relies on the clean-up guard
// to delete the archive and reset the record.
std::expected<RuntimeSelectionState, RuntimeDistributionError> download_optional_runtime(
    const fs::path& packs_dir, const RuntimeInstallServices& services, const RuntimeOperationGuard& guard) {
  auto urls = runtime_distribution_urls(services.keys.size(), services.host);
  if (!urls) return std::unexpected(urls.error());
  auto manifest_bytes = fetch_runtime_manifest(services.transport, urls->manifest_url, guard.cancellation());
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  // One answer for a manifest that fails its check, its version range or its package version. It
  // is not retryable, and only a failed manifest check writes its reason to the log.
  const RuntimeDistributionError rejected{Code::DOWNLOAD_REJECTED, false};
  auto manifest = load_trusted_runtime_manifest(*manifest_bytes, services.keys);
  if (!manifest) {
    runtime_log()->warn("Optional runtime manifest rejected: {}", manifest.error().text());
    return std::unexpected(rejected);
  }
  // The manifest must name the same package version as the pinned addresses. This keeps a validly
  // signed manifest for another release from steering the download.
  if (!check_app_version_range(manifest->app_version_range, services.app_version) ||
      manifest->package_version != urls->package_version) {
    return std::unexpected(rejected);
  }
  // The manifest is already complete, so its size serves as both amounts: 2,000 of 2,000 bytes,
  // say, is 100 percent by runtime_download_percent.
  emit_runtime_download_progress(guard, services.emit, "manifest", manifest_bytes->size(), manifest_bytes->size());
  if (guard.cancelled()) return std::unexpected(RuntimeDistributionError{Code::CANCELLED, true});

  auto dirs = runtime_package_storage_dir(packs_dir);
  if (!dirs) return std::unexpected(as_distribution_error(dirs.error()));
  const fs::path state_path = dirs->packs_root / kRuntimeStateFileName;
  const RuntimeDistributionError invalid_state{Code::INSTALLATION_FAILED, false};
  auto state = RuntimeSelectionState::load(state_path);
  // An install starts only from a valid absent record. Any other state, such as quarantined or
  // pending_removal, gives INSTALLATION_FAILED without a retry, and the record stays untouched.
  if (!state || !RuntimeSelectionState::validate(*state) || !check_runtime_version_segment(urls->package_version) ||
      state->state != RuntimePackageState::absent) {
    return std::unexpected(invalid_state);
  }
  // Starts from a copy, so fields not set below keep their stored values. The failure code and
  // device selection of an earlier package are cleared because they do not describe this one.
  RuntimeSelectionState downloading = *state;
  downloading.selected_package_version = urls->package_version;
  downloading.failure_code.reset();
  downloading.device_selection.reset();
  downloading.state = RuntimePackageState::downloading;
  if (!RuntimeSelectionState::validate(downloading)) return std::unexpected(invalid_state);
  if (!RuntimeSelectionState::save(state_path, downloading)) {
    return std::unexpected(RuntimeDistributionError{Code::STORAGE_FAILURE, true});
  }

  // A new random name for each attempt keeps it from writing into a partial file left by another.
  // The file sits in packs_root, which the install task checks for.
  const fs::path archive = dirs->packs_root / (".runtime-download-" + base::uuid_v4() + ".part");
  // Must exist before the first return that follows the save. Without it a failed or cancelled
  // download would leave the record at downloading and block later installs.
  auto cleanup = std::make_unique<RuntimeDownloadGuard>(*dirs, archive, downloading);
  emit_runtime_download_progress(guard, services.emit, "archive", 0, manifest->package_size_bytes);
  if (auto downloaded = download_runtime_archive(services.transport, urls->archive_url, guard, archive,
                                                 manifest->package_size_bytes, manifest->package_sha256, services.emit);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }
  // Last look at the cancellation: the install task receives no stop token, so from here it runs
  // to its end. Returning now deletes the archive and puts the record back to absent.
  if (guard.cancelled()) return std::unexpected(RuntimeDistributionError{Code::CANCELLED, true});
  // Unpacking has no byte count here, so this stage is reported as 0 of 1 and, on success, 1 of 1:
  // 0 and then 100 percent.
  emit_runtime_download_progress(guard, services.emit, "installing", 0, 1);

  // This starting error is never returned: either the call below replaces it or the catch leaves
  // the function.
  std::expected<RuntimeSelectionState, InstallRecoveryFailure> installed =
      std::unexpected(recovery(true, Recovery::TransientIo));
  try {
    installed = run_runtime_install_task(*cleanup, *manifest_bytes, services.app_version, services.keys);
  } catch (const std::exception& fault) {
    runtime_log()->error("Optional runtime installation task failed: {}", fault.what());
    return std::unexpected(RuntimeDistributionError{Code::INSTALLATION_FAILED, true});
  }
  // Drops the guard now, so that its clean-up is over before the failure is returned or the final
  // progress event goes out.
  cleanup.reset();
  if (!installed) return std::unexpected(as_distribution_error(installed.error()));
  emit_runtime_download_progress(guard, services.emit, "installing", 1, 1);
  return *installed;
}

// Resolves the addresses before taking the operation slot, because the slot is claimed under the
// package version. A build without a host or trusted key is therefore refused without occupying
// it. `mutation` may be null here, unlike in the removal and the retry.
std::expected<RuntimeSelectionState, RuntimeDistributionError> install_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    const std::expected<fs::path, std::string>& packs_dir, const RuntimeInstallServices& services) {
  auto urls = runtime_distribution_urls(services.keys.size(), services.host);
  if (!urls) return std::unexpected(urls.error());
  auto guard = begin_runtime_operation(coordinator, mutation, urls->package_version, RuntimeOperation::distribution,
                                       RuntimeStage::downloading_manifest);
  if (!guard) return std::unexpected(guard.error());
  // The text explaining why the directory is unavailable is dropped; the caller gets only the code
  // and the retry flag.
  if (!packs_dir) return std::unexpected(RuntimeDistributionError{Code::STORAGE_FAILURE, true});
  return download_optional_runtime(*packs_dir, services, *guard);
}

std::string_view runtime_maintenance_code_text(RuntimeMaintenanceCode code) {
  switch (code) {
    case Maintenance::AlreadyRunning: return "ALREADY_RUNNING";
    case Maintenance::InvalidState: return "INVALID_STATE";
    case Maintenance::StateChanged: return "STATE_CHANGED";
    case Maintenance::StorageFailure: return "STORAGE_FAILURE";
    case Maintenance::UnsafePackageLayout: return "UNSAFE_PACKAGE_LAYOUT";
    case Maintenance::PackageVerificationFailed: return "PACKAGE_VERIFICATION_FAILED";
    case Maintenance::StateCommitFailed: return "STATE_COMMIT_FAILED";
  }
  // Reached only by a value outside the enumerators, which an enum can hold after a cast.
  return "INVALID_STATE";
}

// Writes a compact object such as {"code":"INVALID_STATE","retryable":false}.
std::string maintenance_failure_json(const MaintenanceFailure& failure) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("code");
  out.string(runtime_maintenance_code_text(failure.code));
  out.key("retryable");
  out.boolean(failure.retryable);
  out.end_object();
  return out.take();
}

// The packageVersion key is written even when there is no version, as null, so readers can rely on
// all three keys being present.
std::string RuntimeRemovalReply::json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("state");
  out.string(runtime_package_state_name(state));
  out.key("packageVersion");
  if (package_version) {
    out.string(*package_version);
  } else {
    out.null();
  }
  out.key("restartRequired");
  out.boolean(restart_required);
  out.end_object();
  return out.take();
}

// preparationRequired is a constant true: this reply is built only after a successful retry.
std::string RuntimeRetryReply::json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("state");
  out.string(runtime_package_state_name(state.state));
  out.key("packageVersion");
  out.string(package_version);
  out.key("preparationRequired");
  out.boolean(true);
  out.end_object();
  return out.take();
}

// Deletes nothing, only rewrites the record. With no packs directory or an absent record it
// succeeds with the default reply: absent, no version, no restart. Takes no lock itself, so a
// caller that may reach the save should hold the mutation, as remove_optional_runtime does.
std::expected<RuntimeRemovalReply, MaintenanceFailure> schedule_runtime_removal(const fs::path& packs_dir) {
  const RuntimeRemovalReply nothing;
  if (!runtime_entry_exists(packs_dir)) return nothing;
  auto root = maintenance_runtime_root(packs_dir);
  if (!root) return std::unexpected(root.error());
  const fs::path state_path = *root / kRuntimeStateFileName;
  auto state = RuntimeSelectionState::load(state_path);
  if (!state) return std::unexpected(maintenance(false, Maintenance::InvalidState));
  // Tested before validation, so an absent record counts as nothing to remove even if its other
  // fields would not validate.
  if (state->state == RuntimePackageState::absent) return nothing;
  if (!RuntimeSelectionState::validate(*state)) return std::unexpected(maintenance(false, Maintenance::InvalidState));
  RuntimeSelectionState next = *state;
  switch (state->state) {
    // These two states belong to an install in progress, whose later steps compare the file with
    // their own record and would fail if it changed.
    case RuntimePackageState::downloading:
    case RuntimePackageState::verifying:
      runtime_log()->info("runtime package state cannot begin removal");
      return std::unexpected(maintenance(false, Maintenance::InvalidState));
    // Asking twice is harmless: the same record is saved again and the reply still asks for a
    // restart.
    case RuntimePackageState::pending_removal:
      break;
    // Covers the states not named above, quarantined among them. The selected version is kept
    // because the reply and the later deletion need to know which package is meant, while the
    // fallback version, failure code and device selection are cleared.
    default:
      next.state = RuntimePackageState::pending_removal;
      next.last_known_good_package_version.reset();
      next.failure_code.reset();
      next.device_selection.reset();
      if (!RuntimeSelectionState::validate(next)) return std::unexpected(maintenance(false, Maintenance::InvalidState));
      break;
  }
  if (!RuntimeSelectionState::save(state_path, next)) return std::unexpected(maintenance(true, Maintenance::StateCommitFailed));
  return RuntimeRemovalReply{RuntimePackageState::pending_removal, next.selected_package_version, true};
}

// Answers the nothing-to-remove cases without taking the slot or the mutation. Otherwise it takes
// the slot first and the mutation second, and releases them in reverse order.
std::expected<RuntimeRemovalReply, MaintenanceFailure> remove_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator& mutation,
    const std::expected<fs::path, std::string>& packs_dir) {
  if (!packs_dir) return std::unexpected(maintenance(true, Maintenance::StorageFailure));
  if (!runtime_entry_exists(*packs_dir)) return schedule_runtime_removal(*packs_dir);
  // This early read supplies the version the operation is registered under. The decision itself is
  // made by schedule_runtime_removal, which loads the file again once the mutation is held.
  auto state = RuntimeSelectionState::load(*packs_dir / kRuntimeStateFileName);
  if (!state) return std::unexpected(maintenance(false, Maintenance::InvalidState));
  if (state->state == RuntimePackageState::absent) return schedule_runtime_removal(*packs_dir);
  if (!state->selected_package_version) return std::unexpected(maintenance(false, Maintenance::InvalidState));
  auto operation = begin_maintenance_operation(coordinator, &mutation, *state->selected_package_version,
                                               RuntimeStage::scheduling_removal);
  if (!operation) return std::unexpected(operation.error());
  auto change = try_begin_mutation(mutation);
  if (!change) return std::unexpected(change.error());
  auto scheduled = schedule_runtime_removal(*packs_dir);
  // The result is kept in a local so that both releases run whether or not the scheduling
  // succeeded.
  end_mutation(*change);
  operation->finish();
  return scheduled;
}

// Returns a quarantined package to use without downloading it again, provided its installed
// manifest is still accepted with the given keys.
std::expected<RuntimeRetryReply, MaintenanceFailure> retry_optional_runtime(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator& mutation,
    const std::expected<fs::path, std::string>& packs_dir, std::span<const TrustedRuntimeKey> keys) {
  if (!packs_dir) return std::unexpected(maintenance(true, Maintenance::StorageFailure));
  // Read before anything is held, only to learn the version for the operation. Whether the package
  // is quarantined is decided inside `repair`, on a fresh read.
  auto first = RuntimeSelectionState::load(*packs_dir / kRuntimeStateFileName);
  if (!first || !first->selected_package_version) return std::unexpected(maintenance(false, Maintenance::InvalidState));
  auto operation =
      begin_maintenance_operation(coordinator, &mutation, *first->selected_package_version, RuntimeStage::verifying_repair);
  if (!operation) return std::unexpected(operation.error());
  auto change = try_begin_mutation(mutation);
  if (!change) return std::unexpected(change.error());

  // A lambda, so that each of its early returns still passes through end_mutation and finish
  // below.
  auto repair = [&]() -> std::expected<RuntimeRetryReply, MaintenanceFailure> {
    auto root = maintenance_runtime_root(*packs_dir);
    if (!root) return std::unexpected(root.error());
    const fs::path state_path = *root / kRuntimeStateFileName;
    auto state = RuntimeSelectionState::load(state_path);
    if (!state || state->state != RuntimePackageState::quarantined) {
      return std::unexpected(maintenance(false, Maintenance::InvalidState));
    }
    // Shared by the three refusals that follow. None is retryable, since repeating the call would
    // meet the same record and files.
    const MaintenanceFailure unverified = maintenance(false, Maintenance::PackageVerificationFailed);
    if (!state->selected_package_version) {
      runtime_log()->warn("quarantined runtime state requires a package version");
      return std::unexpected(unverified);
    }
    if (!RuntimeSelectionState::validate(*state)) return std::unexpected(unverified);
    // The reason for a refusal goes to the log only; the caller sees PACKAGE_VERIFICATION_FAILED.
    if (auto package = read_installed_runtime_manifest(*root / kNvidiaRuntimePackageId, *state->selected_package_version, keys);
        !package) {
      runtime_log()->warn("Optional runtime retry refused: {}", package.error().text());
      return std::unexpected(unverified);
    }
    // Reads the file a second time because the check above takes time. If the record differs from
    // the one that was checked, nothing is written and STATE_CHANGED comes back with retryable
    // true.
    auto again = RuntimeSelectionState::load(state_path);
    if (!again) return std::unexpected(maintenance(false, Maintenance::InvalidState));
    if (*again != *state) return std::unexpected(maintenance(true, Maintenance::StateChanged));
    auto retried = RuntimeSelectionState::retry(*state);
    if (!retried) return std::unexpected(maintenance(false, Maintenance::InvalidState));
    if (!RuntimeSelectionState::save(state_path, *retried)) {
      return std::unexpected(maintenance(true, Maintenance::StateCommitFailed));
    }
    // The version comes from the record read before the change and was checked above to be
    // present.
    return RuntimeRetryReply{*retried, *state->selected_package_version};
  };
  auto result = repair();
  end_mutation(*change);
  operation->finish();
  return result;
}

// ---- Commands -------------------------------------------------------------------------------------

namespace {

using commands::TaskReply;

// Parses the text so that the front end receives an object with code and retryable fields. Text
// that does not parse is sent as a plain JSON string, so the failure is still delivered.
commands::Outcome object_failure(std::string json_text) {
  auto value = base::json::parse(json_text);
  return std::unexpected(value ? std::move(*value) : base::json::Value(std::move(json_text)));
}

// Applies the managed adjustment first and the event sink second, so with a running app the sink
// set here replaces one chosen by `adjust`. Without an app the adjusted sink stays.
RuntimeInstallServices install_services(const commands::AppHandle& handle) {
  RuntimeInstallServices services;
  if (const auto* setup = handle.try_state<RuntimeInstallSetup>(); setup != nullptr && setup->adjust) {
    setup->adjust(services);
  }
  if (platform::shell::App* app = handle.app()) {
    services.emit = [app](std::string_view event, base::json::Value payload) {
      app->emit(std::string(event), std::move(payload));
    };
  }
  return services;
}

// The packs directory and services are resolved before the job starts and captured by value, while
// the coordinator is captured by reference and must outlive the job. The mutation is looked up
// with try_state and may be null, so this command works without one.
void bind_install_optional_runtime(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "install_optional_runtime", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, RuntimeDistributionCoordinator& coordinator,
         platform::Paths& paths) {
        auto* mutation = handle.try_state<RuntimeMutationCoordinator>();
        reply.runtime().spawn_blocking(
            [&coordinator, mutation, packs = runtime_packs_dir(paths), services = install_services(handle)] {
              return install_optional_runtime(coordinator, mutation, packs, services);
            },
            [reply](std::expected<std::expected<RuntimeSelectionState, RuntimeDistributionError>, base::JobEnded> ended) {
              // Two layers to unwrap: the outer one is empty when the job ended without a result,
              // the inner one holds the install's own error. The first is reported as a retryable
              // INSTALLATION_FAILED.
              if (!ended) return reply(object_failure(RuntimeDistributionError{RuntimeDistributionError::Code::INSTALLATION_FAILED, true}.serialize()));
              if (!*ended) return reply(object_failure(ended->error().serialize()));
              reply(commands::Reply::text(RuntimeSelectionState::to_json(**ended)));
            });
      },
      commands::Handle{}, commands::State<RuntimeDistributionCoordinator>{"coordinator"},
      commands::State<platform::Paths>{"app"});
}

// Shared by removal and retry. Result cannot be deduced from the arguments, so callers name it,
// and its success type must offer json().
template <class Result, class Work>
void run_maintenance(TaskReply reply, Work work) {
  reply.runtime().spawn_blocking(std::move(work), [reply](std::expected<Result, base::JobEnded> ended) {
    // A job that ended without a result may or may not have saved its record, hence
    // {"code":"STATE_CHANGED","retryable":true}.
    if (!ended) return reply(object_failure(maintenance_failure_json({true, Maintenance::StateChanged})));
    if (!*ended) return reply(object_failure(maintenance_failure_json(ended->error())));
    reply(commands::Reply::text((*ended)->json()));
  });
}

void bind_remove_optional_runtime(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "remove_optional_runtime", context, std::move(call),
      [](TaskReply reply, RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator& mutation,
         platform::Paths& paths) {
        run_maintenance<std::expected<RuntimeRemovalReply, MaintenanceFailure>>(
            reply, [&coordinator, &mutation, packs = runtime_packs_dir(paths)] {
              return remove_optional_runtime(coordinator, mutation, packs);
            });
      },
      commands::State<RuntimeDistributionCoordinator>{"coordinator"},
      commands::State<RuntimeMutationCoordinator>{"mutation"}, commands::State<platform::Paths>{"app"});
}

void bind_retry_optional_runtime(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "retry_optional_runtime", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, RuntimeDistributionCoordinator& coordinator,
         RuntimeMutationCoordinator& mutation, platform::Paths& paths) {
        // Takes the keys from install_services, so an adjusted setup applies to the retry as well.
        // They are a span, copied without the keys themselves, which must stay alive until the job
        // ends.
        run_maintenance<std::expected<RuntimeRetryReply, MaintenanceFailure>>(
            reply, [&coordinator, &mutation, packs = runtime_packs_dir(paths), keys = install_services(handle).keys] {
              return retry_optional_runtime(coordinator, mutation, packs, keys);
            });
      },
      commands::Handle{}, commands::State<RuntimeDistributionCoordinator>{"coordinator"},
      commands::State<RuntimeMutationCoordinator>{"mutation"}, commands::State<platform::Paths>{"app"});
}

// Runs immediately and not on the blocking pool, so it does not wait behind the install it is
// meant to stop. It only makes the request; the install notices at its next checkpoint and sends
// its own CANCELLED failure.
void bind_cancel_optional_runtime_installation(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "cancel_optional_runtime_installation", context, std::move(call),
      [](RuntimeDistributionCoordinator& coordinator) -> commands::Outcome {
        return commands::Reply(base::json::Value(cancel_optional_runtime_operation(coordinator)));
      },
      commands::State<RuntimeDistributionCoordinator>{"coordinator"});
}

}  // namespace

// Each name appears again inside its binder, so a renamed command has to be changed in both
// places.
void register_runtime_install_commands(commands::CommandRegistry& registry) {
  registry.bind("install_optional_runtime", &bind_install_optional_runtime);
  registry.bind("remove_optional_runtime", &bind_remove_optional_runtime);
  registry.bind("retry_optional_runtime", &bind_retry_optional_runtime);
  registry.bind("cancel_optional_runtime_installation", &bind_cancel_optional_runtime_installation);
}

}  // namespace kivo::app
