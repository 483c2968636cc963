/*
 * Picks the newest failed and still unreported launch and writes it as one JSON object.
 * previous_startup_failure waits for the launch report, then loads the history and passes it to
 * the pure formatter.
 */
#include "app/shell/startup_recovery/previous_startup_failure.h"

#include "app/shell/native_telemetry/launch_report.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

std::string previous_startup_failure_json(const std::vector<LaunchSummary>& launches) {
  const auto failed = collect_unreported_launches(launches);
  if (failed.empty()) return "null";
  // Taking the last entry as the newest relies on the collected launches being ordered oldest
  // first.
  const LaunchSummary& newest = failed.back();
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("launchId");
  out.string(newest.launch_id);
  out.key("appVersion");
  out.string(newest.app_version);
  out.key("stage");
  out.string(newest.stage);
  out.key("outcome");
  // The front end sees two values only: an outcome other than quick_exit, even an unknown one,
  // reads as in_progress. The rendering mode is narrowed the same way, with hardware as the
  // fallback.
  out.string(newest.outcome == "quick_exit" ? "quick_exit" : "in_progress");
  out.key("elapsedMilliseconds");
  out.unsigned_integer(newest.elapsed_ms);
  out.key("uiRenderingMode");
  out.string(newest.ui_rendering_mode == "software" ? "software" : "hardware");
  out.key("recoveryAttempted");
  out.boolean(newest.recovery_attempted);
  out.key("recoverySucceeded");
  out.boolean(newest.recovery_succeeded);
  out.end_object();
  return out.take();
}

std::string previous_startup_failure(const base::Clock& clock) {
  wait_for_launch_report(std::chrono::seconds(2), clock);
  return previous_startup_failure_json(load_launch_history().launches);
}

}  // namespace kivo::app
