#pragma once
// Crash reports: panics of any thread, turned into events and posted as JSON to an ingest
// address given by the build (KIVO_CRASH_REPORT_DSN, empty by default: reports stay on the
// machine unless a build sets one).
//
//   int run() {
//     auto crash_reports = kivo::app::init_crash_reports_from_build();  // keep until the end
//     ...
//     kivo::app::flush_crash_reports(std::chrono::seconds(2));          // before an abrupt end
//   }
//
// The address has the form "http(s)://<public key>@<host>[:port][/path]/<project id>"; events
// go to "<scheme>://<host>[:port][/path]/api/<project id>/store/" with the key in the
// X-Sentry-Auth header. An address that does not parse is a fault of the build and panics.
//
// When enabled, init starts the client's "crash-reports" thread, which posts queued events one
// at a time, then installs the panic integration last: kivo::base's panic reporter (every
// catch_panic at a thread or task edge) and the terminate hook. A panic on its way to
// std::terminate waits up to 2 s for its report to leave before the process aborts. Destroying
// the guard waits up to its shutdown time-out for queued events, then stops the client, which
// abandons a post still under way (within about a second) and drops what is left.
//
// Thread-safe: events may be captured from any thread; capture never blocks on the network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "kivo-base/panic.h"

namespace kivo::app {

// "kivo-daze@" and the application version.
const std::string& release_id();

// The crash-report address this build was made with; empty when none.
std::string_view crash_report_dsn();

struct CrashReportDsn {
  std::string public_key;
  std::string store_url;
  friend bool operator==(const CrashReportDsn&, const CrashReportDsn&) = default;
};
// None when the text is not an address of the form above.
std::optional<CrashReportDsn> parse_crash_report_dsn(std::string_view text);

struct CrashEvent {
  using ExtraValue = std::variant<std::string, std::uint64_t>;

  std::string event_id;  // 32 lower-case hex digits
  std::chrono::system_clock::time_point timestamp;
  std::string level = "fatal";
  std::string message;
  std::string thread_name;
  bool main_thread = false;
  std::vector<std::uintptr_t> stack;  // return addresses of the capturing thread, innermost first
  std::vector<std::pair<std::string, ExtraValue>> extra;  // in the order they were added
};

// The client's own event for a panic: its message, thread and the stack of the calling thread.
CrashEvent standard_panic_event(const base::PanicInfo& panic);

// "main", "async_worker", "background" or "unnamed".
std::string_view panic_thread_kind(const base::PanicInfo& panic);
// The last path component ("/" or "\" separated), cut to its first 128 characters (Unicode
// scalar values, so never inside a UTF-8 sequence).
std::string panic_file_name(std::string_view file);

// The standard event with "panic_file", "panic_line", "panic_column" and "panic_thread_kind"
// added to its extra values, in that order. A panic without a source location (an exception
// that was not a Panic) gets an empty file and line and column 0.
CrashEvent extract_panic_event(const base::PanicInfo& panic);

// The JSON document posted for an event.
std::string crash_event_json(const CrashEvent& event, std::string_view release);

struct CrashReportOptions {
  std::string dsn{};  // empty: disabled
  std::string release{};
  base::HttpClientOptions http{};
  const base::Clock* clock = nullptr;  // none: the real clock
  std::chrono::milliseconds shutdown_timeout{2'000};
  std::size_t max_queued_events = 64;  // more are dropped while the queue is full
};

class CrashReportGuard {
 public:
  CrashReportGuard() = default;
  CrashReportGuard(CrashReportGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  CrashReportGuard& operator=(CrashReportGuard&&) = delete;
  ~CrashReportGuard();

  bool enabled() const { return active_; }

 private:
  friend CrashReportGuard init_crash_reports(CrashReportOptions options);
  explicit CrashReportGuard(bool active) : active_(active) {}
  bool active_ = false;
};

// Starts the process's client. Disabled (and nothing installed) when the address is empty or a
// client already runs; panics when the address does not parse or the thread cannot start.
CrashReportGuard init_crash_reports(CrashReportOptions options);
// init_crash_reports with the build's address and release_id().
CrashReportGuard init_crash_reports_from_build();

// Queues an event; false when no client runs or the queue is full.
bool capture_crash_event(CrashEvent event);
// Waits until every queued event has been posted (true) or `timeout` passed (false).
bool flush_crash_reports(std::chrono::milliseconds timeout);

}  // namespace kivo::app
