/*
 * Builds one snapshot of the optional GPU runtime from source functions the caller supplies and
 * writes it as compact JSON. optional_runtime_status calls the sources one after another, returns
 * an error as soon as a required one fails, and works out the selected, active and restart flags
 * only after all have answered. The asset check goes by the kind and size of files on disk and
 * never opens them. Nothing here keeps state between calls, so two snapshots can differ whenever
 * the disk or a source has changed.
 */
#include "app/gpu_runtime/runtime_setup/runtime_status.h"

#include <sys/stat.h>

#include <utility>

#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/inference/core_models/core_models.h"
#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A regular file judged on the entry itself (a link is not one), of a size `fits` accepts.
template <class Fits>
bool is_plain_status_file(const fs::path& path, Fits fits) {
  // The order of the tests matters: `info` is filled only when lstat returns 0, so a missing path
  // answers false before its mode or size is looked at, and `fits` sees sizes of regular files
  // only.
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && fits(static_cast<std::uint64_t>(info.st_size));
}

// The expected size comes from CORE_MODELS, so a name outside that table is never present,
// whatever lies on disk. A file one byte short counts as absent too, which keeps a cut-off copy
// from passing.
bool is_core_model_present(const fs::path& models, std::string_view name) {
  for (const CoreModel& model : CORE_MODELS) {
    if (model.filename == name) {
      return is_plain_status_file(models / std::string(name), [&](std::uint64_t size) { return size == model.expected_size; });
    }
  }
  return false;
}

// Folds only the ASCII letters, so the result does not depend on the locale: "CUDA" equals "cuda",
// while bytes outside A to Z must match exactly.
bool status_equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The key is written in both cases, with null for no value, so the object has the same keys in
// every state.
void write_status_optional(json::TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

bool is_eligible_nvidia_adapter(const DxgiAdapter& adapter) {
  return !adapter.is_software && !adapter.is_virtual && adapter.vendor_id == kNvidiaVendorId;
}

bool optional_runtime_assets_ready(const fs::path& data_dir, const VoiceLibrary& library) {
  bool guide = false;
  // One candidate voice with a fitting model is enough, so the search stops at the first. No
  // candidates leaves `guide` false and the assets not ready.
  for (const auto& candidate : model_preflight_candidates(library)) {
    if (is_plain_status_file(data_dir / "voices" / candidate.voice_id / "model.onnx",
                      [](std::uint64_t size) { return size >= 1 && size <= kMaxGuideVoiceModelBytes; })) {
      guide = true;
      break;
    }
  }
  const fs::path models = data_dir / "models";
  const bool contentvec = is_core_model_present(models, "contentvec.onnx");
  return guide && contentvec && is_core_model_present(models, "rmvpe.onnx");
}

std::string OptionalRuntimeDistributionStatus::json() const {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("backendCompiled");
  out.boolean(backend_compiled);
  out.key("nvidiaAdapterDetected");
  out.boolean(nvidia_adapter_detected);
  out.key("available");
  out.boolean(available);
  write_status_optional(out, "packageVersion", package_version);
  out.key("state");
  out.string(runtime_package_state_name(state));
  write_status_optional(out, "installedPackageVersion", installed_package_version);
  out.key("runtimeSelected");
  out.boolean(runtime_selected);
  out.key("runtimeActive");
  out.boolean(runtime_active);
  write_status_optional(out, "runtimeRejectionCode", runtime_rejection_code);
  write_status_optional(out, "failureCode", failure_code);
  out.key("assetsReady");
  out.boolean(assets_ready);
  out.key("restartRequired");
  out.boolean(restart_required);
  out.key("inProgress");
  out.boolean(in_progress);
  write_status_optional(out, "operationPackageVersion", operation_package_version);
  // The enum becomes an optional name first, so the helper writes null when no operation runs.
  write_status_optional(out, "operation",
                  operation ? std::optional(std::string(runtime_operation_name(*operation))) : std::nullopt);
  write_status_optional(out, "stage", stage ? std::optional(std::string(runtime_stage_name(*stage))) : std::nullopt);
  out.end_object();
  return out.take();
}

std::expected<OptionalRuntimeDistributionStatus, RuntimeDistributionError> optional_runtime_status(
    const RuntimeStatusSources& sources) {
  using Code = RuntimeDistributionError::Code;
  OptionalRuntimeDistributionStatus status;
  auto distribution = sources.distribution();
  // With UNAVAILABLE the package version stays empty and the reading goes on, since an installed
  // runtime can still be reported when none is offered.
  if (distribution) {
    status.available = true;
    status.package_version = distribution->package_version;
  } else if (distribution.error().code != Code::UNAVAILABLE) {
    return std::unexpected(distribution.error());
  }
  auto packs = sources.packs_dir();
  if (!packs) return std::unexpected(RuntimeDistributionError{Code::STORAGE_FAILURE, true});
  const std::optional<InferenceRuntimeSelection> selection = sources.selection();
  auto state = RuntimeSelectionState::load(*packs / kRuntimeStateFileName);
  if (!state) return std::unexpected(RuntimeDistributionError{Code::STORAGE_FAILURE, false});
  // The flag gathers over all adapters, so one eligible card beside an integrated one is enough
  // and an empty list leaves it false.
  for (const auto& adapter : sources.adapters()) status.nvidia_adapter_detected |= is_eligible_nvidia_adapter(adapter);
  const auto data_dir = sources.data_dir();
  if (!data_dir) return std::unexpected(RuntimeDistributionError{Code::STORAGE_FAILURE, true});
  status.assets_ready = optional_runtime_assets_ready(*data_dir, sources.library());
  // The flag and the three operation fields are set together, so `in_progress` is never true
  // without its operation.
  if (auto operation = sources.operation()) {
    status.in_progress = true;
    status.operation_package_version = operation->package_version;
    status.operation = operation->operation;
    status.stage = operation->stage;
  }
  // Must come before `runtime_selected` is worked out below, because a rejection code turns that
  // flag off.
  if (selection && selection->rejection) status.runtime_rejection_code = selection->rejection->code;
  const BackendActivationSnapshot backend = sources.backend();

  status.state = state->state;
  status.installed_package_version = state->selected_package_version;
  status.failure_code = state->failure_code;
  // In the other states the runtime does not count as selected, even if this process started with
  // it.
  const bool selecting_state =
      state->state == RuntimePackageState::pending_activation || state->state == RuntimePackageState::active;
  status.runtime_selected = selecting_state && selection && selection->source == RuntimeSource::OptionalNvidiaCuda &&
                            !status.runtime_rejection_code;
  // Selected is the choice and active is the backend in use: until a backend is reported, a
  // selected runtime is not active.
  status.runtime_active = status.runtime_selected && backend.active_backend &&
                          status_equals_ignoring_case(backend.active_backend->active_backend, "cuda");
  // For example, pending_activation while the process runs on the base runtime gives selected
  // false and restart true; once a process has selected the package without a rejection, the same
  // state gives restart false.
  status.restart_required = state->state == RuntimePackageState::pending_removal ||
                            (state->state == RuntimePackageState::pending_activation && !status.runtime_selected);
  return status;
}

}  // namespace kivo::app
