/*
 * Tries a voice model on the installed GPU runtime inside a separate process and leaves the
 * verdict for the parent to read. run_model_preflight_child first ties the request to the saved
 * state and the installed package; a mismatch there ends the run without a report. It then fills a
 * report that starts out as rejected and hands it to check_model_on_package, which either sets a
 * failure code or turns it into a pass. The exit status and the report are meant to be read
 * together.
 */
#include "app/gpu_runtime/runtime_model_preflight/model_preflight_child.h"

#include <utility>

#include "app/base/config/marlquist_settings.h"
#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "app/inference/inference_worker/worker_load.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-core/pipeline.h"
#include "kivo-core/probe.h"
#include "kivo-core/session.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Phase two: each failing step leaves its code in the report and ends the checks.
void check_model_on_package(const fs::path& app_data, const InstalledRuntimePackage& package,
                            const RuntimeModelPreflightRequest& request, RuntimeModelPreflightReport& report) {
  auto assets = verify_model_preflight_assets(app_data, request.assets, request.rvc_contract);
  if (!assets) {
    // The report arrives with MODEL_ASSETS_UNAVAILABLE already set, so only a rejection has to
    // change the code.
    if (assets.error() == ModelAssetOutcome::rejected) report.failure_code = "MODEL_ASSETS_REJECTED";
    return;
  }
  VerifiedRuntimePackage verified{{}, package.runtime_dir, package.onnx_runtime_library};
  for (const auto& file : package.manifest.files) verified.file_names.push_back(file.name);
  // The package's modules are loaded before ONNX Runtime is initialised, and separate codes tell
  // the parent which of the two steps failed.
  if (!preload_runtime_modules(verified, default_runtime_verification())) {
    report.failure_code = "SECURE_LOAD_FAILED";
    return;
  }
  if (!core::init_onnx_runtime(package.onnx_runtime_library)) {
    report.failure_code = "ORT_INITIALIZATION_FAILED";
    return;
  }
  auto probe = core::probe_rvc_model(assets->rvc.string(), request.rvc_contract.rvc_version);
  if (!probe) {
    report.failure_code = "MODEL_CONTRACT_REJECTED";
    return;
  }
  // Filled by position, so the order here must follow the member order of RuntimeRvcModelContract.
  const RuntimeRvcModelContract probed{probe->sample_rate, probe->is_half,     probe->emb_channels,
                                       probe->requires_f0, probe->version,     probe->input_style,
                                       probe->input_count, probe->output_count};
  // The facts read from the file must be acceptable in themselves and also equal the request's. A
  // model that probes at 40000 Hz is rejected when the request says 48000, even if both rates are
  // supported.
  if (!is_acceptable_rvc_contract(probed) || (probed.rvc_version != "v1" && probed.rvc_version != "v2") ||
      (probed.input_style != "okada" && probed.input_style != "web") || probed != request.rvc_contract) {
    report.failure_code = "MODEL_CONTRACT_REJECTED";
    return;
  }
  core::RvcPipelineConfig config;
  config.pitch_model = assets->pitch.string();
  config.embedder_model = assets->embedder.string();
  config.rvc_model = assets->rvc.string();
  config.rvc_version = request.rvc_contract.rvc_version;
  config.target_sr = request.rvc_contract.sample_rate;
  config.directml_device_id = static_cast<std::int32_t>(request.device_selection.directml_device_id);
  config.cuda_device_id = static_cast<std::int32_t>(request.device_selection.cuda_device_id);
  config.pitch_type = core::PitchType::RmvpeOnnx;
  config.model_is_half = probe->is_half;
  config.execution_backend = core::ExecutionBackend::Cuda;
  config.pitch_execution_backend = core::ExecutionBackend::Cuda;
  config.embedder_execution_backend = core::ExecutionBackend::Cpu;
  config.rvc_execution_backend = core::ExecutionBackend::Cuda;
  auto pipeline = core::RvcPipeline::create(config);
  if (!pipeline) {
    report.failure_code = "PIPELINE_CREATION_FAILED";
    return;
  }
  const std::uint32_t output_rate_hz = (*pipeline)->sample_rate();
  auto warmed = warm_up_worker_pipeline(**pipeline, output_rate_hz, default_voice_pipeline_config());
  // The test for a missing result comes first because the later ones read it. A pipeline that runs
  // without error still fails if its rate differs from the contract, if it did not finish two
  // passes or if it produced no samples.
  if (!warmed || output_rate_hz != request.rvc_contract.sample_rate || warmed->passes_completed != 2 ||
      warmed->output_samples == 0) {
    report.failure_code = "WARMUP_FAILED";
    return;
  }
  report.status = "model_ready";
  // The code set at the start has to be cleared: the parent refuses a model_ready report that
  // still carries one.
  report.failure_code.reset();
  report.target_sample_rate = request.rvc_contract.sample_rate;
  report.passes_completed = 2;
  report.output_samples = warmed->output_samples;
}

}  // namespace

int run_model_preflight_child(const PreflightChildLayout& layout) {
  auto request = read_model_preflight_request(layout.request_text);
  if (!request || !RuntimeModelPreflightRequest::validate(*request)) return kPreflightChildFailed;
  auto state = RuntimeSelectionState::load(layout.root / kRuntimeStateFileName);
  // The package must already have reached provider_ready, with the same version and devices as the
  // request; otherwise the result would describe another setup.
  if (!state || state->state != RuntimePackageState::provider_ready ||
      state->selected_package_version != request->package_version ||
      state->device_selection != std::optional(request->device_selection)) {
    return kPreflightChildFailed;
  }
  auto package = check_model_preflight_preconditions(layout.root / kNvidiaRuntimePackageId, *state);
  if (!package) return kPreflightChildFailed;
  // The version alone does not identify the installed files, so the manifest's digest must match
  // the request's too.
  auto digest = installed_runtime_manifest_digest(package->version_dir);
  if (!digest || *digest != request->manifest_sha256) return kPreflightChildFailed;
  const fs::path app_data = layout.root.parent_path();
  std::error_code error;
  // The error_code overload makes a failed lookup return false instead of throwing, so it ends as
  // a plain failure.
  if (app_data.empty() || !fs::exists(app_data, error)) return kPreflightChildFailed;

  // Starts as a rejection, so an early return from the checks can never read as a pass. The
  // leading fields echo the request, and the parent compares them to know that the report answers
  // its own question.
  RuntimeModelPreflightReport report{request->schema_version, request->nonce,        request->package_version,
                                     request->manifest_sha256, request->device_selection, request->assets,
                                     request->rvc_contract,    request->recipe,       "rejected",
                                     std::nullopt,             0,                     0,
                                     "MODEL_ASSETS_UNAVAILABLE"};
  check_model_on_package(app_data, *package, *request, report);

  std::string text = write_model_preflight_report(report);
  text.push_back('\n');
  // The size is taken after the newline was added, so that byte counts towards the cap.
  if (text.size() > kPreflightReportCap) return kPreflightChildFailed;
  if (!write_new_preflight_file(layout.run_directory / "result.json", text)) return kPreflightChildFailed;
  // A rejected report also ends with the failure status; the parent then takes the reason from its
  // failure code.
  return report.status == "model_ready" ? kPreflightChildPassed : kPreflightChildFailed;
}

}  // namespace kivo::app
