/*
 * Builds the description of the current launch and hands it to a sender on a background thread.
 * Data runs from the launch history through build_launch_context into start_launch_report, which
 * moves context and sender into the job, so the caller keeps nothing alive for it.
 * LaunchReportState links that job to the code that waits for it: pending is set before the thread
 * starts, and a wait ends on the next status other than pending or at its deadline.
 */
#include "app/shell/native_telemetry/launch_report.h"

#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/native_telemetry/native_telemetry.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"

namespace kivo::app {

std::vector<LaunchSummary> collect_unreported_launches(const std::vector<LaunchSummary>& launches) {
  std::vector<LaunchSummary> selected;
  for (const auto& launch : launches) {
    if (launch.outcome != "ui_ready" && launch.outcome != "tray_ready" && !launch.reported) selected.push_back(launch);
  }
  return selected;
}

LaunchContext build_launch_context(std::vector<LaunchSummary> history, std::string role) {
  LaunchContext context;
  context.launch_id = launch_id();
  // The guard matters because back() on an empty vector is undefined. The same launch can also
  // appear in the unreported list below, when its start failed.
  if (!history.empty()) context.previous_launch = history.back();
  context.unreported_failed_launches = collect_unreported_launches(history);
  context.consecutive_failed_starts = consecutive_failed_starts(history);
  context.role = std::move(role);
  context.launch_trigger = std::string(serialized(launch_trigger_or_unknown()));
  const LaunchMode mode = launch_mode();
  context.ui_rendering_mode = mode.software_rendering ? "software" : "hardware";
  context.ui_rendering_reason = std::string(serialized(mode.rendering_reason));
  if (mode.safe_mode_reason) {
    context.safe_mode_reason = std::string(serialized(*mode.safe_mode_reason));
    // The entry path is looked up only inside the reason check, so a context never has an entry
    // without a reason.
    if (const auto entry = safe_mode_entry_path()) context.safe_mode_entry = std::string(serialized(*entry));
  }
  context.history_path = startup_history_path();
  return context;
}

void LaunchReportState::set(LaunchReportStatus status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Notified after the lock is released, so a woken waiter need not block on a mutex this thread
  // still holds.
  changed_.notify_all();
}

LaunchReportStatus LaunchReportState::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void LaunchReportState::wait(std::chrono::milliseconds limit, const base::Clock& clock) const {
  std::unique_lock lock(mutex_);
  if (status_ != LaunchReportStatus::kPending) return;
  const auto deadline = clock.now_monotonic() + limit;
  base::wait_until(clock, lock, changed_, deadline, {}, [&] { return status_ != LaunchReportStatus::kPending; });
}

LaunchReportState& launch_report_state() {
  static LaunchReportState state;
  return state;
}

void set_launch_report_state(LaunchReportStatus status) { launch_report_state().set(status); }

void wait_for_launch_report(std::chrono::seconds limit, const base::Clock& clock) {
  launch_report_state().wait(limit, clock);
}

bool launch_telemetry_allowed() {
  return AnalyticsEndpoints::from_build().configured() && native_telemetry_enabled(platform::Paths::from_process());
}

void run_launch_heartbeat(const LaunchContext& context, const LaunchReportSender& sender) {
  (void)base::catch_panic([&] { sender(context); });
}

bool start_launch_report(LaunchContext context, bool allowed, LaunchReportSender sender, LaunchReportState& state) {
  if (!allowed) return false;
  // Pending must come before the thread starts. Set afterwards, it could overwrite the finished
  // status of a quick sender and leave waiters sitting out their whole limit.
  state.set(LaunchReportStatus::kPending);
  auto started = base::process_job_threads().start(
      "launch-heartbeat", kLaunchHeartbeatStackBytes,
      [context = std::move(context), sender = std::move(sender)] { run_launch_heartbeat(context, sender); });
  if (!started) {
    state.set(LaunchReportStatus::kFinished);
    return false;
  }
  return true;
}

}  // namespace kivo::app
