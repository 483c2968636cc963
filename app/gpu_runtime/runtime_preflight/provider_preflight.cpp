/*
 * Checks that an installed runtime's providers work by running a child process, and moves the
 * stored selection state forward only when everything agrees. The request is written as JSON for
 * the child, and its report is read back strictly, matched to the request and judged together with
 * the exit status. After that the state file and the installed package are read again, because
 * either may have changed while the child ran. Only then is the state saved as provider_ready.
 * Failures come back as kinds, some of which map to a public code; quarantining is a separate step
 * that the caller has to take.
 */
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"

#include <algorithm>
#include <utility>

#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/runtime_package/runtime_device_selection_json.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::base::json {

// The table drives reading only, while writing is done by hand in write_provider_identity. A key
// renamed in one place must be renamed in the other, since unknown fields are refused.
template <>
struct RecordTraits<kivo::app::RuntimeProviderPreflightRequest> {
  using R = kivo::app::RuntimeProviderPreflightRequest;
  static constexpr std::string_view kName = "RuntimeProviderPreflightRequest";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version), field("nonce", &R::nonce),
                                     field("packageVersion", &R::package_version),
                                     field("manifestSha256", &R::manifest_sha256),
                                     field("deviceSelection", &R::device_selection)};
    return table;
  }
};

// These keys must match the ones written inside the checks array of
// write_provider_preflight_report.
template <>
struct RecordTraits<kivo::app::RuntimeProviderPreflightCheck> {
  using R = kivo::app::RuntimeProviderPreflightCheck;
  static constexpr std::string_view kName = "RuntimeProviderPreflightCheck";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("provider", &R::provider), field("deviceId", &R::device_id),
                                     field("ready", &R::ready)};
    return table;
  }
};

// The first five keys mirror the request so that the report can be matched to it; status, checks
// and failureCode carry the result.
template <>
struct RecordTraits<kivo::app::RuntimeProviderPreflightReport> {
  using R = kivo::app::RuntimeProviderPreflightReport;
  static constexpr std::string_view kName = "RuntimeProviderPreflightReport";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version), field("nonce", &R::nonce),
                                     field("packageVersion", &R::package_version),
                                     field("manifestSha256", &R::manifest_sha256),
                                     field("deviceSelection", &R::device_selection), field("status", &R::status),
                                     field("checks", &R::checks), field("failureCode", &R::failure_code)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ProviderFailure = ProviderPreflightFailure;

// Expects an object already opened by the caller and leaves it open, so that a report can add its
// own keys after the shared ones. Request and report both go through here, which keeps their
// identity parts in the same form and order.
void write_provider_identity(json::TextWriter& out, std::uint32_t schema_version, std::string_view nonce,
                    std::string_view package_version, std::string_view manifest_sha256,
                    const RuntimeDeviceSelection& devices) {
  out.key("schemaVersion");
  out.unsigned_integer(schema_version);
  out.key("nonce");
  out.string(nonce);
  out.key("packageVersion");
  out.string(package_version);
  out.key("manifestSha256");
  out.string(manifest_sha256);
  out.key("deviceSelection");
  out.begin_object();
  out.key("adapterLuid");
  out.string(devices.adapter_luid);
  out.key("directmlDeviceId");
  out.unsigned_integer(devices.directml_device_id);
  out.key("cudaDeviceId");
  out.unsigned_integer(devices.cuda_device_id);
  out.end_object();
}

template <class R>
std::expected<R, std::string> read_provider_strict(std::string_view text) {
  // Repeated keys have to be refused during parsing; undeclared keys are refused afterwards,
  // through the options of the record being read.
  auto value = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  return json::read_record<R>(*value);
}

ProviderFailure provider_failure(ProviderFailure::Kind kind) { return ProviderFailure{kind, {}}; }

// A fresh read of the state that must still be the one the run started from, for its package.
bool provider_state_still_matches(const fs::path& state_path, const RuntimeSelectionState& state_before,
                         std::string_view package_version, RuntimeSelectionState* read) {
  // An unreadable state counts as a changed one. The whole state is compared, not just its
  // version, so any edit made since the run began ends it. A state without a selected version
  // never equals package_version and fails too.
  auto state = RuntimeSelectionState::load(state_path);
  if (!state || *state != state_before || state->state != RuntimePackageState::installed_unverified ||
      state->selected_package_version != package_version) {
    return false;
  }
  if (read) *read = std::move(*state);
  return true;
}

// A passing report must list exactly the CPU check on device 0, then the CUDA check on the
// request's device, both ready.
bool is_passing_provider_report(const RuntimeProviderPreflightReport& report, const RuntimeProviderPreflightRequest& request) {
  // Position matters as well as content. For a request on CUDA device 1, the checks must be
  // cpu/0/ready followed by cuda/1/ready; the same two in reverse order, or with a third entry, do
  // not pass.
  if (report.status != "provider_ready" || report.failure_code || report.checks.size() != 2) return false;
  const auto& cpu = report.checks[0];
  const auto& cuda = report.checks[1];
  return cpu.provider == "cpu" && cpu.device_id == 0 && cpu.ready && cuda.provider == "cuda" &&
         cuda.device_id == static_cast<std::int64_t>(request.device_selection.cuda_device_id) && cuda.ready;
}

}  // namespace

std::string write_provider_preflight_request(const RuntimeProviderPreflightRequest& request) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  write_provider_identity(out, request.schema_version, request.nonce, request.package_version, request.manifest_sha256,
                 request.device_selection);
  out.end_object();
  return out.take();
}

std::string write_provider_preflight_report(const RuntimeProviderPreflightReport& report) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  write_provider_identity(out, report.schema_version, report.nonce, report.package_version, report.manifest_sha256,
                 report.device_selection);
  out.key("status");
  out.string(report.status);
  out.key("checks");
  out.begin_array();
  for (const auto& check : report.checks) {
    out.begin_object();
    out.key("provider");
    out.string(check.provider);
    out.key("deviceId");
    out.signed_integer(check.device_id);
    out.key("ready");
    out.boolean(check.ready);
    out.end_object();
  }
  out.end_array();
  // The key is written even without a failure, as null, so the report has the same set of keys in
  // both cases.
  out.key("failureCode");
  if (report.failure_code) {
    out.string(*report.failure_code);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<RuntimeProviderPreflightRequest, std::string> read_provider_preflight_request(std::string_view text) {
  return read_provider_strict<RuntimeProviderPreflightRequest>(text);
}

std::expected<RuntimeProviderPreflightReport, std::string> read_provider_preflight_report(std::string_view text) {
  auto report = read_provider_strict<RuntimeProviderPreflightReport>(text);
  if (!report) return report;
  // Record reading only establishes that the code is a string; the fixed list is enforced here, so
  // callers of this reader never see a code outside it. A null code skips the check.
  if (report->failure_code && std::ranges::find(kProviderReportFailureCodes, *report->failure_code) ==
                                  std::end(kProviderReportFailureCodes)) {
    return std::unexpected("unknown preflight failure code `" + *report->failure_code + "`");
  }
  return report;
}

std::optional<std::string_view> ProviderPreflightFailure::code(const ProviderPreflightFailure& failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added.
  switch (failure.kind) {
    case Kind::ReportCode:
      if (failure.report_code == "PACKAGE_REJECTED") return "OPTIONAL_RUNTIME_PACKAGE_REJECTED";
      if (failure.report_code == "SECURE_LOAD_FAILED") return "OPTIONAL_RUNTIME_SECURE_LOAD_FAILED";
      if (failure.report_code == "ORT_INITIALIZATION_FAILED") return "OPTIONAL_RUNTIME_ORT_INIT_FAILED";
      if (failure.report_code == "CPU_PROVIDER_REJECTED") return "OPTIONAL_RUNTIME_CPU_PROVIDER_REJECTED";
      if (failure.report_code == "CUDA_PROVIDER_REJECTED") return "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED";
      // A code without a mapping above yields no public code rather than a general one.
      return std::nullopt;
    case Kind::Crashed: return "OPTIONAL_RUNTIME_PREFLIGHT_CRASHED";
    case Kind::InvalidReport: return "OPTIONAL_RUNTIME_PREFLIGHT_INVALID_REPORT";
    // Shares its public code with the child's own PACKAGE_REJECTED: it makes no difference whether
    // the child or the parent found the package at fault.
    case Kind::PackageRejected: return "OPTIONAL_RUNTIME_PACKAGE_REJECTED";
    // These kinds have no public code, so a caller receives nullopt and must be ready for it.
    case Kind::DeviceSelectionInvalid:
    case Kind::PathInvalid:
    case Kind::StateUnreadable:
    case Kind::WrongState:
    case Kind::RunDirectoryNotCreated:
    case Kind::Cancelled:
    case Kind::SetupFailure:
    case Kind::TimedOut:
    case Kind::StateChanged: return std::nullopt;
  }
  return std::nullopt;
}

RuntimePackageResult<InstalledRuntimePackage> check_runtime_preflight_preconditions(const fs::path& package_directory,
                                                                                  const RuntimeSelectionState& state) {
  // The state's own validation would refuse a missing version in its general words; the two
  // checks of this step come first so that a caller learns which precondition failed.
  if (state.state != RuntimePackageState::installed_unverified) {
    return std::unexpected(invalid_manifest("provider preflight requires installed_unverified state"));
  }
  if (!state.selected_package_version) {
    return std::unexpected(invalid_manifest("installed runtime state requires a package version"));
  }
  // Covers the remaining rules of the state, whose error is passed on unchanged.
  if (auto valid = RuntimeSelectionState::validate(state); !valid) return std::unexpected(valid.error());
  // The version has a value here because of the check above; moving this call before it would
  // dereference an empty optional.
  return read_installed_runtime_manifest(package_directory, *state.selected_package_version);
}

std::expected<RuntimeProviderPreflightReport, ProviderPreflightFailure> run_provider_preflight(
    const fs::path& root, const RuntimeSelectionState& state_before, const RuntimeProviderPreflightRequest& request,
    const fs::path& run_directory, std::stop_token cancellation, const base::Clock& clock, const fs::path& executable) {
  const fs::path state_path = root / kRuntimeStateFileName;
  const PreflightKind& kind = provider_preflight_kind();
  // Blocks until the child has exited or been ended. An over-long request, a file that cannot be
  // created or a failed start all arrive as kSetupFailure, without their detail text.
  const PreflightChildRun run =
      run_preflight_child(run_directory, write_provider_preflight_request(request), kind, cancellation, clock, executable);
  switch (run.outcome) {
    case PreflightRunOutcome::kSetupFailure: return std::unexpected(provider_failure(ProviderFailure::Kind::SetupFailure));
    case PreflightRunOutcome::kCancelled: return std::unexpected(provider_failure(ProviderFailure::Kind::Cancelled));
    case PreflightRunOutcome::kTimedOut: return std::unexpected(provider_failure(ProviderFailure::Kind::TimedOut));
    case PreflightRunOutcome::kExited: break;
  }
  // Tested before the exit status, so a child that leaves no readable report gives InvalidReport
  // whatever its status was.
  if (!run.report) return std::unexpected(provider_failure(ProviderFailure::Kind::InvalidReport));
  auto report = read_provider_preflight_report(*run.report);
  // The nonce ties the report to this very request, so a well-formed report from another run is
  // refused. This comes before any failure code is used, so that a code is taken only from a
  // matching report.
  if (!report || !preflight_identity_matches(request, *report, kind.schema_version)) {
    return std::unexpected(provider_failure(ProviderFailure::Kind::InvalidReport));
  }
  // A missing status is treated as 1, a failure. With a nonzero status the report's own code
  // decides the kind; a matching report without a code means Crashed.
  if (run.exit_status.value_or(1) != 0) {
    if (report->failure_code) return std::unexpected(ProviderFailure{ProviderFailure::Kind::ReportCode, *report->failure_code});
    return std::unexpected(provider_failure(ProviderFailure::Kind::Crashed));
  }
  // A zero status alone is not enough: a report that carries a failure code, or in which a
  // provider is not ready, contradicts it and counts as invalid.
  if (!is_passing_provider_report(*report, request)) return std::unexpected(provider_failure(ProviderFailure::Kind::InvalidReport));

  // Comes before the package is looked at, so that a selection changed during the run is reported
  // as StateChanged and not as a fault of the package.
  if (!provider_state_still_matches(state_path, state_before, request.package_version, nullptr)) {
    return std::unexpected(provider_failure(ProviderFailure::Kind::StateChanged));
  }
  // Reads the installed manifest again, since the files may have changed while the child was
  // running. state_before may be used because the stored state was just found equal to it.
  auto package = check_runtime_preflight_preconditions(root / kNvidiaRuntimePackageId, state_before);
  if (!package) {
    // Only integrity failures blame the package, which gives them a public code; other errors,
    // such as an unmet precondition, become StateChanged.
    return std::unexpected(provider_failure(is_runtime_integrity_failure(package.error()) ? ProviderFailure::Kind::PackageRejected
                                                                              : ProviderFailure::Kind::StateChanged));
  }
  // The manifest must still have the digest named in the request; otherwise the child's result
  // would be recorded for a package other than the one it was asked about.
  auto digest = installed_runtime_manifest_digest(package->version_dir);
  if (!digest || *digest != request.manifest_sha256) return std::unexpected(provider_failure(ProviderFailure::Kind::PackageRejected));

  RuntimeSelectionState next;
  // Loaded a second time because the package checks take time and the state may have changed
  // during them. The new state is built from this fresh copy.
  if (!provider_state_still_matches(state_path, state_before, request.package_version, &next)) {
    return std::unexpected(provider_failure(ProviderFailure::Kind::StateChanged));
  }
  if (!RuntimeDeviceSelection::validate(request.device_selection)) {
    return std::unexpected(provider_failure(ProviderFailure::Kind::StateChanged));
  }
  // The three fields change together: an old failure code must not outlive a passed check, and the
  // devices stored are the ones the child was asked to test.
  next.state = RuntimePackageState::provider_ready;
  next.failure_code.reset();
  next.device_selection = request.device_selection;
  // Validation comes first, so an inconsistent state never reaches the disk. A failed save also
  // ends the run as a failure, so a returned report means that provider_ready was stored.
  if (!RuntimeSelectionState::validate(next) || !RuntimeSelectionState::save(state_path, next)) {
    return std::unexpected(provider_failure(ProviderFailure::Kind::StateChanged));
  }
  return std::move(*report);
}

void quarantine_runtime_after_preflight(const fs::path& state_path, const RuntimeSelectionState& state_before,
                                        std::string_view code) {
  auto state = RuntimeSelectionState::load(state_path);
  // Leaves a state alone that has moved on since the run began. After a successful run, for
  // example, the file says provider_ready and no longer equals state_before, so nothing is
  // quarantined.
  if (!state || *state != state_before) return;
  auto quarantined = RuntimeSelectionState::quarantine(*state, code);
  if (!quarantined) return;
  // The caller learns nothing of a failed load, quarantine or save; it has to load the state again
  // to see whether the quarantine took effect.
  [[maybe_unused]] auto saved = RuntimeSelectionState::save(state_path, *quarantined);
}

}  // namespace kivo::app
