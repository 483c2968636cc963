/*
 * Runs the model check in a child process, judges its answer and, on a pass, records the package
 * as model_ready. run_model_preflight first sorts out how the child ended, then requires a report
 * that repeats the request, and only then looks at the verdict. Since files may have changed while
 * the child ran, a pass is followed by a second check of state, package, manifest and model files
 * in this process. The state is saved last, so a returned report means that the new state was
 * stored.
 */
#include "app/gpu_runtime/runtime_model_preflight/model_preflight_run.h"

#include <utility>

#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/runtime_package/runtime_paths.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using MPF = ModelPreflightFailure;

std::unexpected<MPF> model_run_failed(MPF failure) { return std::unexpected(failure); }

// The state file still holds the snapshot, for this package and these devices.
std::optional<RuntimeSelectionState> model_matching_state(const fs::path& state_path, const RuntimeSelectionState& snapshot,
                                                    const RuntimeModelPreflightRequest& request) {
  auto state = RuntimeSelectionState::load(state_path);
  // The whole state is compared with the snapshot, so a change to any compared field during the
  // run counts, even if package and devices still match.
  if (!state || *state != snapshot || state->state != RuntimePackageState::provider_ready ||
      state->selected_package_version != request.package_version ||
      state->device_selection != std::optional(request.device_selection)) {
    return std::nullopt;
  }
  return std::move(*state);
}

// Guards against a stale or foreign report: it must name the same run and package and carry the
// same assets, contract and recipe as the request.
bool model_report_repeats_request(const RuntimeModelPreflightReport& report, const RuntimeModelPreflightRequest& request) {
  return preflight_identity_matches(request, report, model_preflight_kind().schema_version) &&
         report.assets == request.assets && report.rvc_contract == request.rvc_contract &&
         report.recipe == request.recipe;
}

// Checks the figures as well as the status, so model_ready with one pass or with 0 output samples
// is not accepted.
bool is_passing_model_report(const RuntimeModelPreflightReport& report, const RuntimeModelPreflightRequest& request) {
  return report.status == "model_ready" && !report.failure_code && report.recipe == RuntimeModelPreflightRecipe{} &&
         report.target_sample_rate == std::optional(request.rvc_contract.sample_rate) &&
         report.passes_completed == 2 && report.output_samples > 0;
}

}  // namespace

std::optional<std::string_view> model_preflight_failure_code(ModelPreflightFailure failure) {
  switch (failure) {
    case MPF::ReportPackageRejected:
    case MPF::PackageRejected: return "OPTIONAL_RUNTIME_PACKAGE_REJECTED";
    case MPF::SecureLoadFailed: return "OPTIONAL_RUNTIME_MODEL_SECURE_LOAD_FAILED";
    case MPF::OrtInitializationFailed: return "OPTIONAL_RUNTIME_MODEL_ORT_INIT_FAILED";
    case MPF::ContractRejected: return "OPTIONAL_RUNTIME_MODEL_CONTRACT_REJECTED";
    case MPF::PipelineCreationFailed: return "OPTIONAL_RUNTIME_MODEL_PIPELINE_REJECTED";
    case MPF::WarmupFailed: return "OPTIONAL_RUNTIME_MODEL_WARMUP_REJECTED";
    case MPF::Crashed: return "OPTIONAL_RUNTIME_MODEL_PREFLIGHT_CRASHED";
    case MPF::InvalidReport: return "OPTIONAL_RUNTIME_MODEL_PREFLIGHT_INVALID_REPORT";
    // Failures such as Cancelled, TimedOut and StateChanged have no code. A newly added enumerator
    // lands here silently until it gets a case.
    default: return std::nullopt;
  }
}

bool is_guide_voice_failure(ModelPreflightFailure failure) {
  // The child reports these three conditions only after ONNX Runtime was initialised, when it is
  // working with the voice model and its pipeline.
  return failure == MPF::ContractRejected || failure == MPF::PipelineCreationFailed || failure == MPF::WarmupFailed;
}

std::expected<RuntimeModelPreflightReport, ModelPreflightFailure> run_model_preflight(
    const fs::path& root, const RuntimeSelectionState& state_snapshot, const RuntimeModelPreflightRequest& request,
    const fs::path& run_folder, std::stop_token cancellation, const base::Clock& clock, const fs::path& executable) {
  const PreflightKind& kind = model_preflight_kind();
  const PreflightChildRun run =
      run_preflight_child(run_folder, write_model_preflight_request(request), kind, cancellation, clock, executable);
  switch (run.outcome) {
    // A failed status query also ends here: the child was killed and reaped, and the run is our
    // own failure, not the package's.
    case PreflightRunOutcome::kSetupFailure: return model_run_failed(MPF::SetupFailure);
    case PreflightRunOutcome::kCancelled: return model_run_failed(MPF::Cancelled);
    case PreflightRunOutcome::kTimedOut: return model_run_failed(MPF::TimedOut);
    case PreflightRunOutcome::kExited: break;
  }
  // A missing exit status is treated as 1, so it can never count as a pass.
  const std::uint32_t status = run.exit_status.value_or(1);
  // A failing child without a report is taken as crashed; a child that exits with 0 but leaves
  // none falls through to InvalidReport.
  if (status != 0 && run.report_absent) return model_run_failed(MPF::Crashed);
  if (!run.report) return model_run_failed(MPF::InvalidReport);
  auto report = read_model_preflight_report(*run.report);
  // Done before the status is weighed, so a failure code from a report that does not belong to
  // this request is not believed either.
  if (!report || !model_report_repeats_request(*report, request)) return model_run_failed(MPF::InvalidReport);
  if (status != 0) {
    // A report without a failure code contradicts a failing exit, so the child is taken to have
    // died after its checks.
    if (!report->failure_code) return model_run_failed(MPF::Crashed);
    for (std::size_t i = 0; i < std::size(kModelReportFailureCodes); ++i) {
      // The position in the table becomes the enumerator's value: a match at index 2 yields the
      // enumerator with value 2. Table and enum must therefore keep the same order, and a new code
      // has to go into both at the same place.
      if (*report->failure_code == kModelReportFailureCodes[i]) return model_run_failed(static_cast<MPF>(i));
    }
    return model_run_failed(MPF::InvalidReport);
  }
  if (!is_passing_model_report(*report, request)) return model_run_failed(MPF::InvalidReport);

  const fs::path state_path = root / kRuntimeStateFileName;
  auto state = model_matching_state(state_path, state_snapshot, request);
  if (!state) return model_run_failed(MPF::StateChanged);
  auto package = check_model_preflight_preconditions(root / kNvidiaRuntimePackageId, *state);
  // Only an integrity failure is blamed on the package; other errors are reported as a changed
  // state.
  if (!package) return model_run_failed(is_runtime_integrity_failure(package.error()) ? MPF::PackageRejected : MPF::StateChanged);
  auto digest = installed_runtime_manifest_digest(package->version_dir);
  if (!digest || *digest != request.manifest_sha256) return model_run_failed(MPF::PackageRejected);
  const fs::path app_data = root.parent_path();
  if (app_data.empty()) return model_run_failed(MPF::StateChanged);
  if (auto assets = verify_model_preflight_assets(app_data, request.assets, request.rvc_contract); !assets) {
    return model_run_failed(assets.error() == ModelAssetOutcome::unavailable ? MPF::AssetsUnavailable : MPF::AssetsRejected);
  }
  // Read again because checking the package and model files takes time in which the state file may
  // have changed. The transition below starts from this fresh copy.
  state = model_matching_state(state_path, state_snapshot, request);
  if (!state) return model_run_failed(MPF::StateChanged);
  auto next = RuntimeSelectionState::transition(*state, RuntimePackageState::model_ready);
  // A refused transition and a failed save both end as StateChanged, and the passing report is
  // then not returned.
  if (!next || !RuntimeSelectionState::save(state_path, *next)) return model_run_failed(MPF::StateChanged);
  return std::move(*report);
}

// run_model_preflight does not call this itself, on success or failure, so cleaning up the run
// folder is a separate step.
void remove_model_preflight_folder(const fs::path& root, const fs::path& run_folder) {
  remove_preflight_directory(root, run_folder, model_preflight_kind());
}

}  // namespace kivo::app
