#pragma once
// The one downloader of model and voice files: a file of known size (and, when known, SHA-256)
// from a URL into a temporary file the caller names, with a free-space check first, at most three
// attempts for transient failures, progress events to the window, and one coded sentence per failure.
//
//   auto client = download_http_client(services);
//   auto done = download_file_with_progress(services, *client,
//       {.url = url, .temporary_path = folder / "rmvpe.onnx.downloading", .display_name = "RMVPE Pitch Extractor",
//        .expected_size = 362003174, .expected_sha256 = digest, .progress = ModelSetProgress{2, 2}});
//   if (!done) return done.error();   // "[DOWNLOAD_SERVER_UNAVAILABLE] ..." or "Download cancelled"
//   rename(temporary, final);         // the caller moves the checked file into place
//
// The body is streamed: each chunk is written and hashed as it arrives. Redirects are followed here
// (at most 10), and only to https (or, for a plain http first request, to its own scheme); any
// other Location is a Rejected failure, so nobody on the path can turn a download into plain text.
// Waits between attempts and the stall limit run on the services' clock.
//
// Blocking: call on the blocking pool. Several downloads may run at once, each with its own
// temporary path; MODEL_DOWNLOAD_LOCK serialises the callers that share files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json.h"

namespace kivo::app {

enum class DownloadFailureKind : std::uint8_t {
  NetworkUnavailable,
  RateLimited,
  ServerUnavailable,
  Rejected,
  StreamInterrupted,
  DiskFull,
  StorageUnavailable,
  VerificationFailed,
  CatalogMismatch,
};

// "DOWNLOAD_NETWORK_UNAVAILABLE", ...
std::string_view download_failure_code(DownloadFailureKind kind);
// The user's sentence; `detail` is read only for DiskFull (its first two digit runs: available and
// required bytes).
std::string download_error_message(DownloadFailureKind kind, std::string_view name, std::string_view detail);

struct ModelSetProgress {
  std::uint32_t model_index = 0;  // 1-based
  std::uint32_t total_models = 0;
};
struct CommunityVoiceProgress {
  std::string voice_id;
};
struct HyperliteProgress {
  std::string voice_id;
  std::uint64_t bytes_before = 0;  // completed before this file
  std::uint64_t total_bytes = 0;   // of all files
};
struct TtsProgress {
  std::string model_id;
  std::string file;
  std::uint32_t file_index = 0;  // 0-based
  std::uint32_t total_files = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t total_bytes = 0;
};
using DownloadProgressKind = std::variant<ModelSetProgress, CommunityVoiceProgress, HyperliteProgress, TtsProgress>;

// The event name and payload for `downloaded` of `expected` bytes of the current file.
std::string_view download_progress_event(const DownloadProgressKind& kind);
base::json::Value download_progress_payload(const DownloadProgressKind& kind, std::string_view display_name,
                                            std::uint64_t downloaded, std::uint64_t expected);

// What a download reaches outside itself; tests replace each.
struct DownloadServices {
  base::HttpClientOptions http{};  // the host-mapping and CA seams
  const base::Clock* clock = nullptr;  // none: the real clock
  // Sends a progress event to every window; none: events are dropped.
  std::function<void(std::string event, base::json::Value payload)> emit{};
  // Free bytes for the folder; none: available_disk_space_for.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};
  // Opens (creates or truncates) the temporary file for writing; none: open(2). Returns the
  // descriptor or the system error.
  std::function<std::expected<int, std::error_code>(const std::filesystem::path&)> open_for_write{};
  // Waits between attempts; none: a sleep on `clock`.
  std::function<void(std::chrono::seconds)> wait{};
};

struct DownloadClient {
  base::HttpClient http;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds whole_timeout{1'200'000};
  std::chrono::milliseconds stall_limit{60'000};
  int max_redirects = 10;
};

inline constexpr std::string_view kDownloadUserAgent = "ZadeRave/1.4.0";
inline constexpr std::uint64_t kDownloadReserveBytes = 134'217'728;
inline constexpr int kDownloadMaxAttempts = 3;

// The client of these downloads; its failure text is
// "[DOWNLOAD_NETWORK_UNAVAILABLE] Kivo couldn't prepare the download. Restart Kivo and try again."
std::expected<DownloadClient, std::string> download_http_client(const DownloadServices& services);

struct DownloadRequest {
  std::string url;
  std::filesystem::path temporary_path;
  std::string display_name;
  std::uint64_t expected_size = 0;
  std::optional<std::string> expected_sha256{};  // 64 lower-case hex digits; compared exactly
  DownloadProgressKind progress{};
  std::shared_ptr<std::atomic<bool>> cancel{};
  float progress_step_percent = 1.0f;
};

// Success: the temporary file holds exactly the expected bytes. Failure: "[CODE] sentence" or
// exactly "Download cancelled"; the temporary file is gone either way.
std::expected<void, std::string> download_file_with_progress(const DownloadServices& services,
                                                              const DownloadClient& client,
                                                              const DownloadRequest& request);

// When a progress event is due: at the first chunk that lifts the file's percentage by at least the
// step over the last reported one (starting from -1.0), and always when the file is complete.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(float step_percent) : step_percent_(step_percent) {}
  bool is_due(std::uint64_t written, std::uint64_t expected);

 private:
  float step_percent_;
  float last_reported_ = -1.0f;
};

// The next URL of a redirect from `current` to `location`: an absolute https URL, a path on the
// current origin, or, when the chain began in plain http, an absolute http URL; none otherwise.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location, bool began_https);

// The wait a Retry-After value asks for, in whole seconds clamped to 1..30; none unless it is
// printable ASCII and an unsigned decimal count of seconds (an optional leading "+").
std::optional<std::uint32_t> retry_after_seconds(std::string_view value);

// Free bytes for unprivileged users on the volume that holds `path`: the mounted volume (from
// /proc/self/mountinfo) with the longest mount point that is a whole-component prefix of the path,
// the later one on a tie; none when no volume matches or it cannot be asked.
std::optional<std::uint64_t> available_disk_space_for(const std::filesystem::path& path);
// The mount point chosen from a mountinfo text (octal escapes such as "\040" decoded).
std::optional<std::filesystem::path> mount_point_for(std::string_view mountinfo, const std::filesystem::path& path);

struct StorageFailure {
  DownloadFailureKind kind = DownloadFailureKind::StorageUnavailable;  // DiskFull for ENOSPC, EDQUOT
  std::string detail;
};
StorageFailure storage_failure_from_io_error(const std::error_code& error);

// Serves its holders one at a time in the order they asked (a ticket lock). Wait for it on the
// blocking pool, never on a runtime worker.
class TicketLock {
 public:
  void lock();
  void unlock();
  // The holder and the waiters: how many have asked and not yet unlocked.
  std::uint64_t queued();
  // Blocks until queued() is at least `count`, at most `limit` of real time; true when it is. A
  // caller learns here that a later holder has asked and waits its turn.
  bool wait_for_queued(std::uint64_t count, std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;  // notified on every lock and unlock
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Held by every model or voice download and voice deletion for its whole file work; taken before
// VOICE_LIBRARY_LOCK when both are held.
extern TicketLock MODEL_DOWNLOAD_LOCK;

}  // namespace kivo::app
