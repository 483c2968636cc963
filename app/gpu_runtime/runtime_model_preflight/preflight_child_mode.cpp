/*
 * Carries out one preflight check in a child process and turns the outcome into an exit status.
 * The mode flag selects the provider or the model check, and both start from the same layout
 * check, which hands on canonical paths and the request text. The provider check then compares the
 * request with the state file and the installed manifest before it loads a package library. A
 * request refused up to that point leaves no result.json, while a failed load or probe is still
 * reported there with a failure code.
 */
#include "app/gpu_runtime/runtime_model_preflight/preflight_child_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "app/gpu_runtime/runtime_model_preflight/model_preflight_child.h"
#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/files.h"
#include "kivo-core/probe.h"
#include "kivo-core/session.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

bool is_request_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Looks at the request's form alone; run_provider_preflight_child compares the version and the
// digest with what is installed. The version may have 1 to 128 bytes, and the digest needs exactly
// 64 characters before its digits are looked at.
bool is_valid_provider_request(const RuntimeProviderPreflightRequest& request) {
  if (request.schema_version != provider_preflight_kind().schema_version) return false;
  if (!is_runtime_uuid_text(request.nonce)) return false;
  if (request.package_version.empty() || request.package_version.size() > 128) return false;
  if (request.manifest_sha256.size() != 64) return false;
  for (const char c : request.manifest_sha256) {
    if (!is_request_hex_digit(c)) return false;
  }
  return RuntimeDeviceSelection::validate(request.device_selection).has_value();
}

// Runs the provider checks into `report`: the package's libraries locked and loaded, its ONNX
// Runtime initialised, then the CPU and the CUDA providers probed (the CUDA one whatever the CPU's
// result).
void probe_package_providers(const InstalledRuntimePackage& package, const RuntimeProviderPreflightRequest& request,
                             RuntimeProviderPreflightReport& report) {
  VerifiedRuntimePackage verified{{}, package.runtime_dir, package.onnx_runtime_library};
  for (const auto& file : package.manifest.files) verified.file_names.push_back(file.name);
  // Returning here leaves the report as the caller filled it in: rejected, SECURE_LOAD_FAILED and
  // no checks. The later exits set the code themselves because loading has succeeded by then.
  if (!preload_runtime_modules(verified, default_runtime_verification())) return;
  if (!core::init_onnx_runtime(package.onnx_runtime_library)) {
    report.failure_code = "ORT_INITIALIZATION_FAILED";
    return;
  }
  const auto cuda_device = static_cast<std::int32_t>(request.device_selection.cuda_device_id);
  const bool cpu_ready = core::probe_execution_provider(core::ExecutionBackend::Cpu, 0).has_value();
  const bool cuda_ready = core::probe_execution_provider(core::ExecutionBackend::Cuda, cuda_device).has_value();
  report.checks = {{"cpu", 0, cpu_ready}, {"cuda", cuda_device, cuda_ready}};
  if (cpu_ready && cuda_ready) {
    report.status = "provider_ready";
    report.failure_code.reset();
  } else {
    // The CPU failure wins: with both probes failed the code is CPU_PROVIDER_REJECTED, and
    // CUDA_PROVIDER_REJECTED means that the CPU probe passed.
    report.failure_code = cpu_ready ? "CUDA_PROVIDER_REJECTED" : "CPU_PROVIDER_REJECTED";
  }
}

}  // namespace

// Works upwards from the request file to its run folder and the storage root, resolving each one
// and then checking that the child lies within the resolved parent. The request is read last, once
// its place is established.
std::expected<PreflightChildLayout, std::string> check_preflight_child_layout(const fs::path& request_path,
                                                                              const PreflightKind& kind) {
  const auto text = [](const RuntimePackageError& error) { return error.text(); };
  auto request = ensure_real_file(request_path, kind.request_label);
  if (!request) return std::unexpected(text(request.error()));
  if (request->filename() != "request.json" || !request->has_parent_path()) {
    return std::unexpected(std::string(kind.request_label) + " must be named request.json");
  }
  auto run_directory = ensure_real_directory(request->parent_path(), kind.directory_label);
  if (!run_directory) return std::unexpected(text(run_directory.error()));
  if (auto within = ensure_path_within(*run_directory, *request, kind.request_label); !within) {
    return std::unexpected(text(within.error()));
  }
  const std::string name = run_directory->filename().string();
  if (!base::is_valid_utf8(name) || !name.starts_with(kind.directory_prefix) || name.size() > kind.directory_name_max ||
      !run_directory->has_parent_path()) {
    return std::unexpected(std::string(kind.directory_label) + " has an invalid name");
  }
  auto root = ensure_real_directory(run_directory->parent_path(), "runtime package storage root");
  if (!root) return std::unexpected(text(root.error()));
  if (auto within = ensure_path_within(*root, *run_directory, kind.directory_label); !within) {
    return std::unexpected(text(within.error()));
  }
  if (root->filename() != kRuntimePacksDirName) return std::unexpected("runtime package storage root is invalid");
  struct stat existing{};
  // lstat also sees a link whose target is gone. Only ENOENT counts as absent; another error, such
  // as a denied lookup, is treated like an existing result.
  if (::lstat((*run_directory / "result.json").c_str(), &existing) == 0 || errno != ENOENT) {
    return std::unexpected("preflight result already exists");
  }
  auto bytes = base::read_file_capped(*request, kind.request_cap);
  if (!bytes || bytes->empty() || !base::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string(kind.request_label) + " could not be read");
  }
  return PreflightChildLayout{std::move(*root), std::move(*run_directory), std::move(*bytes)};
}

int run_provider_preflight_child(const fs::path& request_path) {
  auto layout = check_preflight_child_layout(request_path, provider_preflight_kind());
  if (!layout) return kPreflightChildFailed;
  auto request = read_provider_preflight_request(layout->request_text);
  if (!request || !is_valid_provider_request(*request)) return kPreflightChildFailed;
  auto state = RuntimeSelectionState::load(layout->root / kRuntimeStateFileName);
  // A state with no selected version compares unequal to the request's version and is refused by
  // the same test.
  if (!state || state->state != RuntimePackageState::installed_unverified ||
      state->selected_package_version != request->package_version) {
    return kPreflightChildFailed;
  }
  auto package = check_runtime_preflight_preconditions(layout->root / kNvidiaRuntimePackageId, *state);
  if (!package) return kPreflightChildFailed;
  // Ties the request to the manifest bytes now on disk, so a manifest changed under the same
  // version number is refused.
  auto digest = installed_runtime_manifest_digest(package->version_dir);
  if (!digest || *digest != request->manifest_sha256) return kPreflightChildFailed;

  // Starts as a refusal, so that an early return from probe_package_providers needs no further
  // step to count as one. The request's own fields are repeated so that the report names the check
  // it answers.
  RuntimeProviderPreflightReport report{request->schema_version, request->nonce, request->package_version,
                                        request->manifest_sha256, request->device_selection, "rejected", {},
                                        "SECURE_LOAD_FAILED"};
  probe_package_providers(*package, *request, report);

  std::string text = write_provider_preflight_report(report);
  text.push_back('\n');
  if (text.size() > kPreflightReportCap) return kPreflightChildFailed;
  if (!write_new_preflight_file(layout->run_directory / "result.json", text)) return kPreflightChildFailed;
  // Status 0 needs both a written report and provider_ready; a rejected report is on disk as well
  // but exits with 2.
  return report.status == "provider_ready" ? kPreflightChildPassed : kPreflightChildFailed;
}


// For example, a lone program path or an unknown flag gives none, a known flag without a path or
// with an extra argument gives 2, and a known flag plus one path runs the check.
std::optional<int> run_runtime_preflight_mode(std::span<const std::string> command_line) {
  if (command_line.size() < 2) return std::nullopt;
  const bool provider = command_line[1] == provider_preflight_kind().mode_flag;
  const bool model = command_line[1] == model_preflight_kind().mode_flag;
  if (!provider && !model) return std::nullopt;
  if (command_line.size() != 3) return kPreflightChildFailed;
  if (provider) return run_provider_preflight_child(command_line[2]);
  auto layout = check_preflight_child_layout(command_line[2], model_preflight_kind());
  return layout ? run_model_preflight_child(*layout) : kPreflightChildFailed;
}

}  // namespace kivo::app
