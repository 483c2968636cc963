#pragma once
// The launch report: a description of this launch and of the launches before it, sent once in
// the background on the "launch-heartbeat" thread, and the process-wide state that lets a
// process about to end give that report a moment to finish.
//
//   auto context = kivo::app::build_launch_context(record_previous_launch(), "primary");
//   kivo::app::start_launch_report(std::move(context), launch_telemetry_allowed(), send_launch_started);
//   ...
//   kivo::app::wait_for_launch_report(std::chrono::seconds(2));   // returns at once unless pending
//
// The state goes idle -> pending -> finished at most once per process; the sender sets it to
// finished at its end. A panic in the sender is caught on the heartbeat thread (and reported);
// the state then stays pending and waiters return after their time-out.
//
// Thread-safe: the state is read and written under its lock; waits are always bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/logging/launch_history.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LaunchContext {
  std::string launch_id;
  std::vector<LaunchSummary> unreported_failed_launches;
  std::optional<LaunchSummary> previous_launch;
  std::string role;                 // "primary", "secondary"
  std::string launch_trigger;       // "manual", "windows_startup", "deep_link", "restart", "unknown"
  std::string ui_rendering_mode;    // "hardware", "software"
  std::string ui_rendering_reason;  // "default", "automatic_recovery", ...
  std::optional<std::string> safe_mode_reason;
  std::optional<std::string> safe_mode_entry;
  std::size_t consecutive_failed_starts = 0;
  std::optional<std::filesystem::path> history_path;
  friend bool operator==(const LaunchContext&, const LaunchContext&) = default;
};

// The launches whose outcome is neither exactly "ui_ready" nor "tray_ready" and that are not
// reported yet, copied in history order.
std::vector<LaunchSummary> collect_unreported_launches(const std::vector<LaunchSummary>& launches);

// The context of this launch: `history` is what record_previous_launch returned in the primary
// instance and empty in a secondary one. Reads the launch id, the launch trigger (computed by
// then), the stored launch mode and safe-mode entry path, and the history's path.
LaunchContext build_launch_context(std::vector<LaunchSummary> history, std::string role);

enum class LaunchReportStatus : std::uint8_t { kIdle, kPending, kFinished };

class LaunchReportState {
 public:
  void set(LaunchReportStatus status);
  LaunchReportStatus get() const;
  // Returns at once unless pending; else waits until it is no longer pending or `limit` has
  // passed on `clock` since the call.
  void wait(std::chrono::milliseconds limit, const base::Clock& clock) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  LaunchReportStatus status_ = LaunchReportStatus::kIdle;
};

// The process's state.
LaunchReportState& launch_report_state();
void set_launch_report_state(LaunchReportStatus status);
void wait_for_launch_report(std::chrono::seconds limit, const base::Clock& clock = base::real_clock());

// Sends the launch-started event for `context` and ends by setting the process's state to
// finished.
using LaunchReportSender = std::function<void(const LaunchContext& context)>;

// Whether this launch may send launch telemetry: only with the build's analytics capture host and
// key, and then by the native consent rule (native_telemetry_enabled).
bool launch_telemetry_allowed();

// The heartbeat thread's body: the sender inside a panic guard; a panic stays on this thread.
void run_launch_heartbeat(const LaunchContext& context, const LaunchReportSender& sender);

inline constexpr std::size_t kLaunchHeartbeatStackBytes = 2 * 1024 * 1024;

// Not allowed: nothing happens and the state stays idle. Allowed: the state becomes pending and
// a "launch-heartbeat" thread of the process's job threads runs the sender; when the thread cannot be started the
// state becomes finished. Returns whether the thread started.
bool start_launch_report(LaunchContext context, bool allowed, LaunchReportSender sender,
                         LaunchReportState& state = launch_report_state());

}  // namespace kivo::app
