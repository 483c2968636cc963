#pragma once
// One model check of the optional runtime package with one guide voice, parent side: the request
// goes to the model child, its report is judged, the state file, the package and the three model
// files are checked again, and a success records model_ready.
//
//   auto folder = create_preflight_run_directory(root, model_preflight_kind());
//   auto report = run_model_preflight(root, state, request, *folder, guard.cancellation(), clock, exe);
//   remove_model_preflight_folder(root, *folder);
//   if (!report && ModelPreflightFailure::code(report.error())) quarantine_runtime_after_preflight(...);
//
// Blocks for up to 600 s plus the checks; run it from the operation's task. A failure never
// changes the state file; the state is written only while it still equals the snapshot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "kivo-base/clock.h"

namespace kivo::app {

// Kinds 0 to 7 are the report's failure codes in their order; the rest belong to the run.
enum class ModelPreflightFailure : std::uint8_t {
  ReportPackageRejected = 0,
  AssetsUnavailable = 1,
  AssetsRejected = 2,
  SecureLoadFailed = 3,
  OrtInitializationFailed = 4,
  ContractRejected = 5,
  PipelineCreationFailed = 6,
  WarmupFailed = 7,
  NotProduced = 8,
  PathInvalid = 9,
  StateUnreadable = 10,
  WrongState = 11,
  DeviceEvidenceMissing = 12,
  RunDirectoryNotCreated = 13,
  Cancelled = 14,
  SetupFailure = 15,
  TimedOut = 16,
  Crashed = 17,
  InvalidReport = 18,
  StateChanged = 19,
  PackageRejected = 20,
};

// "OPTIONAL_RUNTIME_MODEL_WARMUP_REJECTED", ...; none for kinds that leave the package alone.
std::optional<std::string_view> model_preflight_failure_code(ModelPreflightFailure failure);
// True for the kinds that concern the guide voice (the caller then tries the next one): 5, 6, 7.
bool is_guide_voice_failure(ModelPreflightFailure failure);

std::expected<RuntimeModelPreflightReport, ModelPreflightFailure> run_model_preflight(
    const std::filesystem::path& root, const RuntimeSelectionState& state_snapshot,
    const RuntimeModelPreflightRequest& request, const std::filesystem::path& run_folder,
    std::stop_token cancellation, const base::Clock& clock, const std::filesystem::path& executable);

// Removes a ".model-preflight-" run folder directly inside `root`; anything else is left alone.
void remove_model_preflight_folder(const std::filesystem::path& root, const std::filesystem::path& run_folder);

}  // namespace kivo::app
