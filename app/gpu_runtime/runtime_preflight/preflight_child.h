#pragma once
// One preflight run in a child process of this program: the parent writes request.json into a
// fresh run folder under the runtime packages folder, starts the child with the kind's flag and
// the request path (all standard streams on /dev/null), polls its pidfd every 25 ms against the
// deadline and the operation's cancellation, and after the child's exit reads result.json.
//
//   auto folder = create_preflight_run_directory(root, provider_preflight_kind());
//   auto run = run_preflight_child(*folder, request_text, provider_preflight_kind(), token, clock, "/proc/self/exe");
//   remove_preflight_directory(root, *folder);
//
// No path out of the run leaves the child running: it has exited, or it was killed and reaped.
// Blocks the calling thread for up to the kind's deadline; run it from the operation's task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kivo-base/clock.h"

namespace kivo::app {

struct PreflightKind {
  std::string_view mode_flag;
  std::string_view directory_prefix;
  std::size_t request_cap = 0;
  std::chrono::seconds deadline{0};
  std::string_view report_label;
  std::uint32_t schema_version = 0;         // of the request and the report
  std::size_t directory_name_max = 0;       // bytes, prefix included, as the child accepts it
  std::string_view request_label;           // the request file in the child's errors
  std::string_view directory_label;         // the run folder in errors
};

const PreflightKind& provider_preflight_kind();  // "--kivo-optional-runtime-preflight", 300 s
const PreflightKind& model_preflight_kind();     // "--kivo-optional-runtime-model-preflight", 600 s

inline constexpr std::size_t kPreflightReportCap = 32'768;
inline constexpr std::chrono::milliseconds kPreflightPollInterval{25};

enum class PreflightRunOutcome : std::uint8_t { kSetupFailure, kCancelled, kTimedOut, kExited };

struct PreflightChildRun {
  PreflightRunOutcome outcome = PreflightRunOutcome::kSetupFailure;
  std::string detail;                        // why the setup failed
  std::optional<std::uint32_t> exit_status;  // after an exit
  // After an exit: the report's text (1 to 32768 bytes of UTF-8 from a real file), else why not.
  std::expected<std::string, std::string> report = std::unexpected(std::string());
  bool report_absent = false;  // after an exit: nothing at all exists at result.json
};

// A new folder "<prefix><uuid>" directly inside `root`.
std::expected<std::filesystem::path, std::string> create_preflight_run_directory(const std::filesystem::path& root,
                                                                                 const PreflightKind& kind);

PreflightChildRun run_preflight_child(const std::filesystem::path& run_directory, std::string_view request_json,
                                      const PreflightKind& kind, std::stop_token cancellation,
                                      const base::Clock& clock, const std::filesystem::path& executable);

// Creates `path` new (never over an existing entry or through a link), writes all of `bytes`,
// flushes it to disk and closes it; the reason on failure.
std::expected<void, std::string> write_new_preflight_file(const std::filesystem::path& path, std::string_view bytes);

// The identity a report must repeat: the kind's schema version, then the request's nonce, package
// version and manifest digest byte for byte, then its DirectML device, CUDA device and adapter.
template <class Request, class Report>
bool preflight_identity_matches(const Request& request, const Report& report, std::uint32_t schema_version) {
  return report.schema_version == schema_version && report.nonce == request.nonce &&
         report.package_version == request.package_version && report.manifest_sha256 == request.manifest_sha256 &&
         report.device_selection.directml_device_id == request.device_selection.directml_device_id &&
         report.device_selection.cuda_device_id == request.device_selection.cuda_device_id &&
         report.device_selection.adapter_luid == request.device_selection.adapter_luid;
}

// Removes the run folder when it lies directly in `root` and its name is valid text starting with
// the kind's prefix (and longer than it); otherwise, and on any error, does nothing.
void remove_preflight_directory(const std::filesystem::path& root, const std::filesystem::path& run_directory,
                                const PreflightKind& kind = provider_preflight_kind());

}  // namespace kivo::app
