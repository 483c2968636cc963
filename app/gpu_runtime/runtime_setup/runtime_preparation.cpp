/*
 * Takes an installed runtime package from its unverified state to pending activation, one checked
 * step at a time. begin_runtime_preparation reads the selected version and claims the operation
 * slot; run_runtime_preparation then picks an NVIDIA adapter, maps it to a CUDA device and loops
 * over the state file. Each pass reloads that file and runs the step its state calls for: provider
 * preflight, model preflight or restart preparation. The file, not memory, carries progress
 * between steps, so an interrupted preparation resumes where it stood. Failures become a code, an
 * optional detail and a retry flag, and integrity failures of the package also quarantine it.
 */
#include "app/gpu_runtime/runtime_setup/runtime_preparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <variant>

#include "app/gpu_runtime/runtime_setup/runtime_status.h"
#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using PrepCode = PreparationErrorCode;
using PrepDetail = PreparationDetailCode;
using PrepState = RuntimePackageState;

// Indexed by the numeric value of the enum, as are the three tables below, so the order here must
// follow the enumerators. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 4> kPreparationStageNames{"resolving_device", "provider_preflight", "model_preflight",
                                                      "preparing_restart"};
constexpr std::array<std::string_view, 4> kDeviceResolutionNames{
    "configured_stable_identity", "runtime_state_stable_identity", "recovered_best_eligible_nvidia",
    "auto_selected_best_eligible_nvidia"};
constexpr std::array<std::string_view, 10> kPreparationCodeNames{
    "ALREADY_RUNNING", "CANCELLED",           "DEVICE_UNAVAILABLE",        "NOT_READY",
    "STATE_INVALID",   "STATE_CHANGED",       "DEVICE_EVIDENCE_FAILED",    "PROVIDER_PREFLIGHT_FAILED",
    "MODEL_PREFLIGHT_FAILED", "ACTIVATION_FAILED"};
// With an explicit size of 47, an extra name fails to compile, but a missing one would leave an
// empty string at the end.
constexpr std::array<std::string_view, 47> kPreparationDetailNames{
    "RUNTIME_NOT_COMPILED",
    "NVIDIA_ADAPTER_UNAVAILABLE",
    "ADAPTER_NOT_NVIDIA",
    "ADAPTER_IDENTITY_INVALID",
    "NVIDIA_DRIVER_UNAVAILABLE",
    "NVIDIA_DRIVER_API_UNAVAILABLE",
    "NVIDIA_DRIVER_INITIALIZATION_FAILED",
    "NVIDIA_DEVICE_ENUMERATION_FAILED",
    "NVIDIA_DEVICE_COUNT_INVALID",
    "NVIDIA_DEVICE_IDENTITY_FAILED",
    "CUDA_ADAPTER_NOT_FOUND",
    "CUDA_ADAPTER_AMBIGUOUS",
    "PROVIDER_DEVICE_EVIDENCE_INVALID",
    "PROVIDER_STORAGE_INVALID",
    "PROVIDER_STATE_INVALID",
    "PROVIDER_NOT_AWAITING_PREFLIGHT",
    "PROVIDER_WORKSPACE_UNAVAILABLE",
    "PROVIDER_PREFLIGHT_CANCELLED",
    "PROVIDER_CHILD_LAUNCH_FAILED",
    "PROVIDER_CHILD_TIMEOUT",
    "PROVIDER_CHILD_CRASHED",
    "PROVIDER_INVALID_REPORT",
    "PROVIDER_STATE_CHANGED",
    "PROVIDER_PACKAGE_REJECTED",
    "PROVIDER_SECURE_LOAD_FAILED",
    "PROVIDER_ORT_INITIALIZATION_FAILED",
    "CPU_PROVIDER_REJECTED",
    "CUDA_PROVIDER_REJECTED",
    "MODEL_STORAGE_INVALID",
    "MODEL_STATE_INVALID",
    "MODEL_NOT_AWAITING_PREFLIGHT",
    "MODEL_DEVICE_EVIDENCE_MISSING",
    "MODEL_WORKSPACE_UNAVAILABLE",
    "MODEL_PREFLIGHT_CANCELLED",
    "MODEL_CHILD_LAUNCH_FAILED",
    "MODEL_CHILD_TIMEOUT",
    "MODEL_CHILD_CRASHED",
    "MODEL_INVALID_REPORT",
    "MODEL_STATE_CHANGED",
    "MODEL_PACKAGE_REJECTED",
    "MODEL_ASSETS_UNAVAILABLE",
    "MODEL_ASSETS_REJECTED",
    "MODEL_SECURE_LOAD_FAILED",
    "MODEL_ORT_INITIALIZATION_FAILED",
    "MODEL_CONTRACT_REJECTED",
    "MODEL_PIPELINE_CREATION_FAILED",
    "MODEL_WARMUP_FAILED",
};

std::unexpected<PreparationError> prep_fail(bool retryable, PrepCode code, std::optional<PrepDetail> detail = std::nullopt) {
  return std::unexpected(PreparationError{retryable, code, detail});
}

// Why a step stopped: the detail of its check's failure (none for the restart step).
struct PreparationStepFailure {
  std::optional<PrepDetail> detail;
};

// One run of the task: the package version, the operation, the services and the chosen device.
struct PreparationRun {
  // Held by reference, so the start, the services and the clock must outlive the run. In
  // run_runtime_preparation they do, because the run is a local there.
  RuntimePreparationStart& start;
  const RuntimePreparationServices& services;
  const base::Clock& clock;
  fs::path state_path;
  RuntimeDeviceSelection devices;

  bool cancelled() const { return start.guard.cancelled(); }

  void announce(PreparationStage stage) const {
    // Converts between two enums by position: stage 0 becomes RuntimeStage value 3 and stage 3
    // becomes value 6. This holds only while the four preparation stages stand in the same order
    // in RuntimeStage, starting at 3.
    start.guard.set_stage(static_cast<RuntimeStage>(static_cast<int>(stage) + 3));
    // The stage is already recorded by now, so a status query sees it even when there is no event
    // sink.
    if (!services.emit) return;
    base::json::Value payload = base::json::Value::object();
    payload["packageVersion"] = start.package_version;
    payload["stage"] = std::string(preparation_stage_name(stage));
    services.emit("optional-runtime-preparation-progress", std::move(payload));
  }

  // The classification of a failed step, read from the state file as it is now.
  PreparationError classify(PrepState expected, PrepCode step_code, std::optional<PrepDetail> detail) const {
    // Cancellation is tested first, so a step that broke off because of it is reported as
    // cancelled rather than as a failure of the step.
    if (cancelled()) return {true, PrepCode::CANCELLED, std::nullopt};
    auto state = RuntimeSelectionState::load(state_path);
    if (!state) return {false, PrepCode::STATE_INVALID, std::nullopt};
    if (state->selected_package_version != start.package_version) return {false, PrepCode::STATE_CHANGED, std::nullopt};
    // A quarantined package will not pass by repeating the request, hence not retryable, but the
    // step's own code and detail are kept to say why.
    if (state->state == PrepState::quarantined) return {false, step_code, detail};
    // The state is still the one the step started from, so nothing was lost and the same step can
    // be tried again.
    if (state->state == expected) return {true, step_code, detail};
    // Some other state was written in the meantime. The step's detail no longer describes it, so
    // it is dropped, and a retry starts from the new state.
    return {true, PrepCode::STATE_CHANGED, std::nullopt};
  }

  // The state as the step expects it (version V in `expected`), read now.
  std::expected<RuntimeSelectionState, bool> expected_state(PrepState expected) const {
    auto state = RuntimeSelectionState::load(state_path);
    // The error value tells the two failures apart: false means the file could not be loaded, true
    // means it loaded but holds another version or state.
    if (!state) return std::unexpected(false);
    if (state->selected_package_version != start.package_version || state->state != expected) {
      return std::unexpected(true);
    }
    return std::move(*state);
  }

  std::expected<void, PreparationStepFailure> provider_step() const {
    using PF = ProviderPreflightFailure;
    // Builds a failure with an empty report code, so it suits every kind except ReportCode, whose
    // detail is chosen by that text.
    const auto failed = [](PF::Kind kind) { return std::unexpected(PreparationStepFailure{provider_failure_detail({kind, {}})}); };
    announce(PreparationStage::provider_preflight);
    if (!RuntimeDeviceSelection::validate(devices)) return failed(PF::Kind::DeviceSelectionInvalid);
    if (cancelled()) return failed(PF::Kind::Cancelled);
    auto root = ensure_real_directory(start.packs_dir, "runtime package storage root");
    if (!root) return failed(PF::Kind::PathInvalid);
    auto state = expected_state(PrepState::installed_unverified);
    if (!state) return failed(state.error() ? PF::Kind::WrongState : PF::Kind::StateUnreadable);
    auto package = check_runtime_preflight_preconditions(*root / kNvidiaRuntimePackageId, *state);
    if (!package) {
      // Only an integrity failure condemns the package. Other precondition failures leave the
      // state file as it is, so classify() can still find the expected state and allow a retry.
      if (is_runtime_integrity_failure(package.error())) {
        quarantine_runtime_after_preflight(state_path, *state, "OPTIONAL_RUNTIME_PACKAGE_REJECTED");
      }
      return failed(PF::Kind::PackageRejected);
    }
    // The digest goes into the request together with the version, tying the preflight to the
    // manifest installed at this moment.
    auto digest = installed_runtime_manifest_digest(package->version_dir);
    if (!digest) return failed(PF::Kind::PackageRejected);
    auto folder = create_preflight_run_directory(*root, provider_preflight_kind());
    if (!folder) return failed(PF::Kind::RunDirectoryNotCreated);
    const RuntimeProviderPreflightRequest request{1, base::uuid_v4(), start.package_version, *digest, devices};
    auto report = run_provider_preflight(*root, *state, request, *folder, start.guard.cancellation(), clock,
                                         services.executable);
    // Removed before the report is examined, so the run directory goes away on success and on
    // failure alike.
    remove_preflight_directory(*root, *folder);
    // The step returns no new state. The caller's loop reloads the state file and decides from it
    // what comes next.
    if (report) return {};
    // Failures that have a code quarantine the package under it. Those without one leave the state
    // untouched by this step.
    if (auto code = ProviderPreflightFailure::code(report.error())) {
      quarantine_runtime_after_preflight(state_path, *state, *code);
    }
    return std::unexpected(PreparationStepFailure{provider_failure_detail(report.error())});
  }

  std::expected<void, PreparationStepFailure> model_step() const {
    using MF = ModelPreflightFailure;
    const auto failed = [](MF kind) { return std::unexpected(PreparationStepFailure{model_failure_detail(kind)}); };
    announce(PreparationStage::model_preflight);
    if (cancelled()) return failed(MF::Cancelled);
    auto root = ensure_real_directory(start.packs_dir, "runtime package storage root");
    if (!root) return failed(MF::PathInvalid);
    auto state = expected_state(PrepState::provider_ready);
    if (!state) return failed(state.error() ? MF::WrongState : MF::StateUnreadable);
    // The model preflight uses the device recorded in the state file, not the one in this run. The
    // caller's loop has already reset any recorded device that differs from the run's.
    if (!state->device_selection) return failed(MF::DeviceEvidenceMissing);
    auto package = check_model_preflight_preconditions(*root / kNvidiaRuntimePackageId, *state);
    if (!package) {
      if (is_runtime_integrity_failure(package.error())) {
        quarantine_runtime_after_preflight(state_path, *state, "OPTIONAL_RUNTIME_PACKAGE_REJECTED");
      }
      return failed(MF::PackageRejected);
    }
    auto digest = installed_runtime_manifest_digest(package->version_dir);
    if (!digest) return failed(MF::PackageRejected);
    // The model assets are looked up from the parent of the package storage root.
    const fs::path app_data = root->parent_path();
    const auto candidates = model_preflight_candidates(services.library ? services.library() : VoiceLibrary{});
    const auto& pins = pinned_model_identities();
    // Stands as the result when there are no candidates at all, since the loop then never assigns
    // it.
    std::optional<MF> last = MF::AssetsUnavailable;
    for (const auto& candidate : candidates) {
      if (cancelled()) return failed(MF::Cancelled);
      auto assets = prepare_model_preflight_request(app_data, candidate, pins.pitch, pins.embedder);
      // Missing or rejected assets end the step at once, without trying the next candidate and
      // without reaching the quarantine below.
      if (!assets) return failed(assets.error() == ModelAssetOutcome::unavailable ? MF::AssetsUnavailable
                                                                                 : MF::AssetsRejected);
      // Each candidate gets its own folder and its own nonce, so nothing from a failed attempt is
      // shared with the next.
      auto folder = create_preflight_run_directory(*root, model_preflight_kind());
      if (!folder) return failed(MF::RunDirectoryNotCreated);
      RuntimeModelPreflightRequest request;
      request.nonce = base::uuid_v4();
      request.package_version = start.package_version;
      request.manifest_sha256 = *digest;
      request.device_selection = *state->device_selection;
      request.assets = std::move(*assets);
      request.rvc_contract = candidate.contract;
      auto report = run_model_preflight(*root, *state, request, *folder, start.guard.cancellation(), clock,
                                        services.executable);
      remove_model_preflight_folder(*root, *folder);
      if (report) return {};
      last = report.error();
      // A failure put down to the guide voice says nothing final about the runtime, so the next
      // candidate gets its turn. With three candidates where the first fails this way and the
      // second passes, the step succeeds and the third is never run.
      if (is_guide_voice_failure(report.error())) continue;
      break;
    }
    // Judged once, after the loop, by the last failure alone. An earlier guide voice failure
    // therefore cannot quarantine a package that a later candidate shows to work.
    if (auto code = model_preflight_failure_code(*last)) quarantine_runtime_after_preflight(state_path, *state, *code);
    return failed(*last);
  }

  // Performs the last change before a restart. Its failures carry no detail; most are logged here
  // instead, and the caller classifies them as ACTIVATION_FAILED or by what the state file then
  // says.
  std::expected<void, PreparationStepFailure> restart_step() const {
    const std::unexpected<PreparationStepFailure> failed{PreparationStepFailure{}};
    const auto log = base::logger("app.gpu_runtime");
    announce(PreparationStage::preparing_restart);
    auto root = optional_runtime_root(start.packs_dir);
    if (!root) return failed;
    const fs::path state_path_now = *root / kRuntimeStateFileName;
    auto state = RuntimeSelectionState::load(state_path_now);
    if (!state) {
      log->warn("optional runtime state is invalid");
      return failed;
    }
    if (state->state != PrepState::model_ready || state->selected_package_version != start.package_version) {
      log->warn("optional runtime is not ready for activation");
      return failed;
    }
    // Reads the installed manifest again, because the package may have changed on disk since the
    // preflights ran.
    if (!RuntimeSelectionState::validate(*state) ||
        !read_installed_runtime_manifest(*root / kNvidiaRuntimePackageId, start.package_version)) {
      log->warn("optional runtime package failed activation verification");
      return failed;
    }
    // A second load catches a state file rewritten during the manifest check. The whole state is
    // compared, so a change in any compared field stops the step instead of being overwritten by
    // the save below.
    auto again = RuntimeSelectionState::load(state_path_now);
    if (!again || *again != *state) return failed;
    struct stat marker{};
    // lstat does not follow links, so even a dangling symbolic link under the marker's name counts
    // as present. Success here means an activation is still unsettled, and a new one must not be
    // put on top of it.
    if (::lstat((*root / kRuntimeActivationMarkerName).c_str(), &marker) == 0) {
      log->warn("a previous optional runtime activation marker must be recovered first");
      return failed;
    }
    // ENOENT is the one good outcome. Any other error leaves open whether a marker exists, so it
    // is treated as a failure. errno must be read before another call can change it.
    if (errno != ENOENT) {
      log->warn("optional runtime activation marker could not be inspected");
      return failed;
    }
    // The change is saved only if the transition is accepted, and the step succeeds only if the
    // save does. The caller then finds pending_activation on its next pass.
    auto next = RuntimeSelectionState::transition(*state, PrepState::pending_activation);
    if (!next || !RuntimeSelectionState::save(state_path_now, *next)) return failed;
    return {};
  }
};

}  // namespace

// Used as a plain index without a range check, like the three lookups below, so the argument must
// be a declared enumerator.
std::string_view preparation_stage_name(PreparationStage stage) { return kPreparationStageNames[static_cast<std::size_t>(stage)]; }
std::string_view device_resolution_name(DeviceResolution resolution) {
  return kDeviceResolutionNames[static_cast<std::size_t>(resolution)];
}
std::string_view preparation_error_code_name(PreparationErrorCode code) {
  return kPreparationCodeNames[static_cast<std::size_t>(code)];
}
std::string_view preparation_detail_code_name(PreparationDetailCode detail) {
  return kPreparationDetailNames[static_cast<std::size_t>(detail)];
}

PreparationDetailCode provider_failure_detail(const ProviderPreflightFailure& failure) {
  using K = ProviderPreflightFailure::Kind;
  switch (failure.kind) {
    // The child reported a failure of its own, and its text picks the detail. Text that matches
    // none of the known codes is treated like a malformed report.
    case K::ReportCode:
      if (failure.report_code == "PACKAGE_REJECTED") return PrepDetail::PROVIDER_PACKAGE_REJECTED;
      if (failure.report_code == "SECURE_LOAD_FAILED") return PrepDetail::PROVIDER_SECURE_LOAD_FAILED;
      if (failure.report_code == "ORT_INITIALIZATION_FAILED") return PrepDetail::PROVIDER_ORT_INITIALIZATION_FAILED;
      if (failure.report_code == "CPU_PROVIDER_REJECTED") return PrepDetail::CPU_PROVIDER_REJECTED;
      if (failure.report_code == "CUDA_PROVIDER_REJECTED") return PrepDetail::CUDA_PROVIDER_REJECTED;
      return PrepDetail::PROVIDER_INVALID_REPORT;
    case K::DeviceSelectionInvalid: return PrepDetail::PROVIDER_DEVICE_EVIDENCE_INVALID;
    case K::PathInvalid: return PrepDetail::PROVIDER_STORAGE_INVALID;
    case K::StateUnreadable: return PrepDetail::PROVIDER_STATE_INVALID;
    case K::WrongState: return PrepDetail::PROVIDER_NOT_AWAITING_PREFLIGHT;
    case K::RunDirectoryNotCreated: return PrepDetail::PROVIDER_WORKSPACE_UNAVAILABLE;
    case K::Cancelled: return PrepDetail::PROVIDER_PREFLIGHT_CANCELLED;
    case K::SetupFailure: return PrepDetail::PROVIDER_CHILD_LAUNCH_FAILED;
    case K::TimedOut: return PrepDetail::PROVIDER_CHILD_TIMEOUT;
    case K::Crashed: return PrepDetail::PROVIDER_CHILD_CRASHED;
    case K::InvalidReport: return PrepDetail::PROVIDER_INVALID_REPORT;
    case K::StateChanged: return PrepDetail::PROVIDER_STATE_CHANGED;
    case K::PackageRejected: return PrepDetail::PROVIDER_PACKAGE_REJECTED;
  }
  return PrepDetail::PROVIDER_DEVICE_EVIDENCE_INVALID;
}

PreparationDetailCode model_failure_detail(ModelPreflightFailure failure) {
  using F = ModelPreflightFailure;
  switch (failure) {
    // The same detail is given whether the report rejected the package or the checks before the
    // run did.
    case F::ReportPackageRejected:
    case F::PackageRejected: return PrepDetail::MODEL_PACKAGE_REJECTED;
    case F::AssetsUnavailable: return PrepDetail::MODEL_ASSETS_UNAVAILABLE;
    case F::AssetsRejected: return PrepDetail::MODEL_ASSETS_REJECTED;
    case F::SecureLoadFailed: return PrepDetail::MODEL_SECURE_LOAD_FAILED;
    case F::OrtInitializationFailed: return PrepDetail::MODEL_ORT_INITIALIZATION_FAILED;
    case F::ContractRejected: return PrepDetail::MODEL_CONTRACT_REJECTED;
    case F::PipelineCreationFailed: return PrepDetail::MODEL_PIPELINE_CREATION_FAILED;
    case F::WarmupFailed: return PrepDetail::MODEL_WARMUP_FAILED;
    // Never produced by a run; reported as the report it would have stood for.
    case F::NotProduced: return PrepDetail::MODEL_INVALID_REPORT;
    case F::PathInvalid: return PrepDetail::MODEL_STORAGE_INVALID;
    case F::StateUnreadable: return PrepDetail::MODEL_STATE_INVALID;
    case F::WrongState: return PrepDetail::MODEL_NOT_AWAITING_PREFLIGHT;
    case F::DeviceEvidenceMissing: return PrepDetail::MODEL_DEVICE_EVIDENCE_MISSING;
    case F::RunDirectoryNotCreated: return PrepDetail::MODEL_WORKSPACE_UNAVAILABLE;
    case F::Cancelled: return PrepDetail::MODEL_PREFLIGHT_CANCELLED;
    case F::SetupFailure: return PrepDetail::MODEL_CHILD_LAUNCH_FAILED;
    case F::TimedOut: return PrepDetail::MODEL_CHILD_TIMEOUT;
    case F::Crashed: return PrepDetail::MODEL_CHILD_CRASHED;
    case F::InvalidReport: return PrepDetail::MODEL_INVALID_REPORT;
    case F::StateChanged: return PrepDetail::MODEL_STATE_CHANGED;
  }
  return PrepDetail::MODEL_INVALID_REPORT;
}

std::optional<PreparationDetailCode> cuda_mapping_failure_detail(CudaDeviceMappingError error) {
  using E = CudaDeviceMappingError;
  switch (error) {
    case E::kNotNvidia: return PrepDetail::ADAPTER_NOT_NVIDIA;
    case E::kInvalidIdentity: return PrepDetail::ADAPTER_IDENTITY_INVALID;
    case E::kDriverUnavailable: return PrepDetail::NVIDIA_DRIVER_UNAVAILABLE;
    case E::kEntryPointMissing: return PrepDetail::NVIDIA_DRIVER_API_UNAVAILABLE;
    case E::kInitFailed: return PrepDetail::NVIDIA_DRIVER_INITIALIZATION_FAILED;
    case E::kCountFailed: return PrepDetail::NVIDIA_DEVICE_ENUMERATION_FAILED;
    case E::kCountInvalid: return PrepDetail::NVIDIA_DEVICE_COUNT_INVALID;
    case E::kIdentityLookupFailed: return PrepDetail::NVIDIA_DEVICE_IDENTITY_FAILED;
    case E::kNoMatch: return PrepDetail::CUDA_ADAPTER_NOT_FOUND;
    case E::kSeveralMatches: return PrepDetail::CUDA_ADAPTER_AMBIGUOUS;
  }
  // Only a value outside the cases above arrives here, and the error then goes out without a
  // detail.
  return std::nullopt;
}

// The detail key is written even when there is none, so readers find the same three keys each
// time: {"code":"CANCELLED","detailCode":null,"retryable":true}.
std::string PreparationError::json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("code");
  out.string(preparation_error_code_name(code));
  out.key("detailCode");
  if (detail) {
    out.string(preparation_detail_code_name(*detail));
  } else {
    out.null();
  }
  out.key("retryable");
  out.boolean(retryable);
  out.end_object();
  return out.take();
}

std::string PreparationResult::json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("state");
  out.string(runtime_package_state_name(state));
  out.key("packageVersion");
  out.string(package_version);
  out.key("restartRequired");
  out.boolean(restart_required);
  out.key("deviceResolution");
  out.string(device_resolution_name(device_resolution));
  out.end_object();
  return out.take();
}

// Tries the configured adapter, then the one recorded in the runtime state, then the eligible
// adapter with the most video memory. The resolution returned tells which rule matched, and the
// caller uses it to decide whether other adapters may be tried.
std::optional<ChosenAdapter> choose_preparation_adapter(const std::vector<DxgiAdapter>& adapters,
                                                        const std::optional<std::string>& configured_luid,
                                                        bool configured_device_id,
                                                        const std::optional<RuntimeDeviceSelection>& evidence) {
  // Points into the caller's list, which is not changed here. The chosen adapter is copied into
  // the result, so no pointer leaves the function.
  std::vector<const DxgiAdapter*> eligible;
  for (const auto& adapter : adapters) {
    if (is_eligible_nvidia_adapter(adapter)) eligible.push_back(&adapter);
  }
  const auto with_luid = [&](const std::string& luid) -> const DxgiAdapter* {
    for (const auto* adapter : eligible) {
      if (adapter->adapter_luid == luid) return adapter;
    }
    return nullptr;
  };
  // A configured adapter that is gone or not eligible is no error; the search falls through to the
  // next rule.
  if (configured_luid) {
    if (const auto* found = with_luid(*configured_luid)) return ChosenAdapter{*found, DeviceResolution::configured_stable_identity};
  }
  if (evidence) {
    if (const auto* found = with_luid(evidence->adapter_luid)) {
      return ChosenAdapter{*found, DeviceResolution::runtime_state_stable_identity};
    }
  }
  const DxgiAdapter* best = nullptr;
  for (const auto* adapter : eligible) {
    // With >=, the later of two equal adapters wins: for 8192, 12288 and 12288 MB the third is
    // chosen.
    if (best == nullptr || adapter->vram_mb >= best->vram_mb) best = adapter;
  }
  if (best == nullptr) return std::nullopt;
  // A configured device id does not steer the choice. It only marks the result as a recovery of an
  // earlier choice rather than a first automatic one.
  const bool recorded = configured_luid.has_value() || evidence.has_value() || configured_device_id;
  return ChosenAdapter{*best, recorded ? DeviceResolution::recovered_best_eligible_nvidia
                                       : DeviceResolution::auto_selected_best_eligible_nvidia};
}

// Everything that can be refused from the state file is checked before the slot is claimed, so
// these refusals leave no operation record. The version read here is fixed for the whole run, and
// later steps stop if the file names another.
std::expected<RuntimePreparationStart, PreparationError> begin_runtime_preparation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    const std::expected<fs::path, std::string>& packs_dir) {
  if (!packs_dir) return prep_fail(true, PrepCode::STATE_INVALID);
  auto state = RuntimeSelectionState::load(*packs_dir / kRuntimeStateFileName);
  if (!state) return prep_fail(false, PrepCode::STATE_INVALID);
  if (!state->selected_package_version) return prep_fail(false, PrepCode::NOT_READY);
  if (!is_safe_runtime_version_segment(*state->selected_package_version)) return prep_fail(false, PrepCode::STATE_INVALID);
  auto guard = begin_runtime_operation(coordinator, mutation, *state->selected_package_version,
                                       RuntimeOperation::preparation, RuntimeStage::resolving_device);
  // Being busy is the only way the begin can fail, so its error is not inspected.
  if (!guard) return prep_fail(true, PrepCode::ALREADY_RUNNING);
  return RuntimePreparationStart{std::move(*guard), *packs_dir, *state->selected_package_version};
}

std::expected<PreparationResult, PreparationError> run_runtime_preparation(RuntimePreparationStart& start,
                                                                           const RuntimePreparationServices& services) {
  const base::RealClock real_clock;
  // The cast gives both branches the same type, so the run refers to the chosen clock directly.
  // The fallback is declared before the run and so outlives it.
  PreparationRun run{start, services, services.clock ? *services.clock : static_cast<const base::Clock&>(real_clock),
                  start.packs_dir / kRuntimeStateFileName, {}};
  // Empties the operation record on every return path. The guard belongs to the caller's start
  // object, which may live on after this function, so its destructor alone could keep the slot
  // busy for longer.
  struct Finish {
    RuntimeOperationGuard& guard;
    ~Finish() { guard.finish(); }
  } finish{start.guard};

  run.announce(PreparationStage::resolving_device);
  const auto adapters = services.adapters ? services.adapters() : std::vector<DxgiAdapter>{};
  const auto [configured_luid, configured_device] =
      services.recorded_gpu ? services.recorded_gpu() : std::pair<std::optional<std::string>, bool>{};
  std::optional<RuntimeDeviceSelection> evidence;
  // An unreadable state file only means no recorded device here. The loop further down loads it
  // again and reports the error.
  if (auto state = RuntimeSelectionState::load(run.state_path); state) evidence = state->device_selection;
  auto chosen = choose_preparation_adapter(adapters, configured_luid, configured_device, evidence);
  if (!chosen) return prep_fail(false, PrepCode::DEVICE_UNAVAILABLE, PrepDetail::NVIDIA_ADAPTER_UNAVAILABLE);

  // The chosen adapter goes first. After a match by stable identity it stays the only candidate,
  // so the work never moves silently to another card.
  std::vector<DxgiAdapter> candidates{chosen->adapter};
  const bool recovered = chosen->resolution == DeviceResolution::recovered_best_eligible_nvidia ||
                         chosen->resolution == DeviceResolution::auto_selected_best_eligible_nvidia;
  if (recovered) {
    std::vector<DxgiAdapter> others;
    for (const auto& adapter : adapters) {
      // Compares device ids to keep the chosen adapter from being tried twice.
      if (is_eligible_nvidia_adapter(adapter) && adapter.device_id != chosen->adapter.device_id) {
        others.push_back(adapter);
      }
    }
    // Most video memory first, then the lower device id. Adapters with 8192 MB (id 2), 12288 MB
    // (id 1) and 8192 MB (id 0) are tried as ids 1, 0, 2.
    std::ranges::stable_sort(others, [](const DxgiAdapter& a, const DxgiAdapter& b) {
      return a.vram_mb != b.vram_mb ? a.vram_mb > b.vram_mb : a.device_id < b.device_id;
    });
    candidates.insert(candidates.end(), others.begin(), others.end());
  }
  std::optional<RuntimeDeviceSelection> devices;
  for (const auto& adapter : candidates) {
    // Without a mapper the result is the same as for an unavailable driver, which is reported as
    // retryable.
    auto mapped = services.map_device ? services.map_device(adapter)
                                      : std::expected<RuntimeDeviceSelection, CudaDeviceMappingError>(
                                            std::unexpected(CudaDeviceMappingError::kDriverUnavailable));
    if (mapped) {
      devices = *mapped;
      break;
    }
    // Only a missing match moves on to the next card, and only when the adapter was picked by
    // memory size. Any other mapping error ends the search, even with candidates left.
    if (mapped.error() == CudaDeviceMappingError::kNoMatch && recovered) {
      base::logger("app.gpu_runtime")
          ->warn("CUDA did not expose DXGI adapter device_id={} (\"{}\"); trying another NVIDIA adapter",
                 adapter.device_id, adapter.name);
      continue;
    }
    using E = CudaDeviceMappingError;
    const E error = mapped.error();
    // Failures to reach or query the driver may pass, so a retry is allowed. A wrong vendor, an
    // invalid identity or count, no match and an ambiguous match are reported as final.
    const bool retryable = error == E::kDriverUnavailable || error == E::kEntryPointMissing || error == E::kInitFailed ||
                           error == E::kCountFailed || error == E::kIdentityLookupFailed;
    return prep_fail(retryable, PrepCode::DEVICE_UNAVAILABLE, cuda_mapping_failure_detail(error));
  }
  // Reached when every candidate ended in kNoMatch.
  if (!devices) return prep_fail(false, PrepCode::DEVICE_UNAVAILABLE, PrepDetail::CUDA_ADAPTER_NOT_FOUND);
  run.devices = *devices;
  if (run.cancelled()) return prep_fail(true, PrepCode::CANCELLED);
  if (!RuntimeDeviceSelection::validate(run.devices)) return prep_fail(false, PrepCode::DEVICE_EVIDENCE_FAILED);

  // One pass per state. A package starting at installed_unverified goes through provider_ready and
  // model_ready to pending_activation, and each pass trusts only what it has just loaded. The loop
  // ends solely through a return.
  for (;;) {
    auto state = RuntimeSelectionState::load(run.state_path);
    if (!state) return prep_fail(false, PrepCode::STATE_INVALID);
    if (state->selected_package_version != start.package_version) return prep_fail(false, PrepCode::STATE_CHANGED);
    // Evidence recorded for another device does not count for this one, so it is reset and saved
    // before any step runs. A state without a recorded device passes straight on.
    if (state->device_selection && *state->device_selection != run.devices) {
      auto reset = RuntimeSelectionState::reset_device_evidence(*state);
      if (!reset) return prep_fail(false, PrepCode::DEVICE_EVIDENCE_FAILED);
      // A failed write may succeed later and is retryable, unlike a state that refuses the reset.
      if (!RuntimeSelectionState::save(run.state_path, *reset)) return prep_fail(true, PrepCode::DEVICE_EVIDENCE_FAILED);
      // Loads the file again instead of using the reset copy, so the next pass acts on what was
      // really saved.
      continue;
    }
    if (run.cancelled()) return prep_fail(true, PrepCode::CANCELLED);
    // Refers to this pass's state, so the result names the state found in the file just now.
    const auto done = [&](bool restart) {
      return PreparationResult{state->state, start.package_version, restart, chosen->resolution};
    };
    switch (state->state) {
      case PrepState::installed_unverified:
        if (auto step = run.provider_step(); !step) {
          return std::unexpected(run.classify(PrepState::installed_unverified, PrepCode::PROVIDER_PREFLIGHT_FAILED, step.error().detail));
        }
        // Leaves the switch, not the loop; the next pass reloads the state and picks the following
        // step.
        break;
      case PrepState::provider_ready:
        if (auto step = run.model_step(); !step) {
          return std::unexpected(run.classify(PrepState::provider_ready, PrepCode::MODEL_PREFLIGHT_FAILED, step.error().detail));
        }
        break;
      case PrepState::model_ready:
        if (auto step = run.restart_step(); !step) {
          // The restart step gives no detail, so none is passed on.
          return std::unexpected(run.classify(PrepState::model_ready, PrepCode::ACTIVATION_FAILED, std::nullopt));
        }
        break;
      // Also the way in for a package that was already waiting when the preparation began: no
      // preflight is repeated, and the caller is told to restart.
      case PrepState::pending_activation: return done(true);
      case PrepState::active: return done(false);
      case PrepState::downloading:
      // Another stage of the installation is still under way, so the same request may succeed
      // later.
      case PrepState::verifying: return prep_fail(true, PrepCode::NOT_READY);
      case PrepState::absent:
      case PrepState::quarantined:
      // None of these three states leads to a prepared package by waiting, hence not retryable.
      case PrepState::pending_removal: return prep_fail(false, PrepCode::NOT_READY);
    }
  }
}

}  // namespace kivo::app
