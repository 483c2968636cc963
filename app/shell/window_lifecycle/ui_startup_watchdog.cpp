#include "app/shell/window_lifecycle/ui_startup_watchdog.h"

#include <chrono>

#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/relaunch.h"
#include "kivo-base/log.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

using std::chrono::seconds;

constexpr auto kPollPeriod = std::chrono::milliseconds(250);
constexpr auto kHardLimit = seconds(119);     // more than this since the watch began
constexpr auto kStallStart = seconds(60);     // at least this since the watch began ...
constexpr auto kStallProgress = seconds(30);  // ... and at least this since the last new stage
constexpr int kDiagnosticSoftwareRecoveryRequested = 30;
constexpr int kDiagnosticSoftwareRecoveryFailed = 32;
constexpr int kDiagnosticKeepWaiting = 38;
constexpr std::string_view kStageRetryRequested = "webview_software_retry_requested";
constexpr std::string_view kStageRetryFailed = "webview_software_retry_failed";

bool start_is_over() {
  if (is_ui_ready() || main_window_failed()) return true;
  bool ended = false;
  with_startup_state([&](const StartupStateRecord& record) { ended = record.outcome != StartupOutcome::kInProgress; });
  return ended;
}

bool stalled(base::Clock::MonotonicTime now, base::Clock::MonotonicTime began, base::Clock::MonotonicTime progress) {
  const auto watched = std::chrono::duration_cast<seconds>(now - began);
  const auto quiet = std::chrono::duration_cast<seconds>(now - progress);
  return watched > kHardLimit || (watched >= kStallStart && quiet >= kStallProgress);
}

}  // namespace

void run_ui_startup_watchdog(const UiStartupWatchdogActions& actions) {
  const base::Clock& clock = actions.clock != nullptr ? *actions.clock : startup_clock();
  auto began = clock.now_monotonic();
  auto progress = began;
  std::uint64_t count = stage_change_count();
  for (;;) {
    for (;;) {
      if (const auto now_count = stage_change_count(); now_count != count) {
        count = now_count;
        progress = clock.now_monotonic();
      }
      if (startup_progress_level() > 2) return;
      const auto now = clock.now_monotonic();
      if (stalled(now, began, progress)) break;
      if (actions.polled) actions.polled();
      if (!base::sleep_until(clock, now + kPollPeriod, actions.stop)) return;
    }
    const LaunchMode mode = launch_mode();
    if (!mode.software_rendering && !mode.safe_mode_reason) {
      if (!record_startup_stage(kStageRetryRequested)) return;
      if (launch_mode().software_rendering) return;
      set_rendering_variable(kRecoveryVariable, "watchdog");
      apply_webview2_browser_arguments();
      with_startup_state([](StartupStateRecord& record) {
        record.recovery_attempted = true;
        save_startup_state(record);
      });
      append_startup_diagnostic(kDiagnosticSoftwareRecoveryRequested);
      if (start_is_over()) return;
      if (actions.relaunch_for_software_rendering) {
        actions.relaunch_for_software_rendering();
      } else {
        handle_boot_failure_choice(RelaunchMode::kSoftwareRenderingRetry);
      }
      return;
    }
    if (record_startup_stage(kStageRetryFailed)) append_startup_diagnostic(kDiagnosticSoftwareRecoveryFailed);
    if (start_is_over() || startup_progress_level() > 2) return;
    const BootFailureAction action =
        actions.ask ? actions.ask() : show_boot_failure_dialog(BootFailureKind::kSlowStart, std::nullopt);
    if (action == BootFailureAction::kKeepWaiting) {
      append_startup_diagnostic(kDiagnosticKeepWaiting);
      began = clock.now_monotonic();
      progress = began;
      continue;
    }
    if (start_is_over() || startup_progress_level() > 2) return;
    if (actions.carry_out) {
      actions.carry_out(action);
    } else {
      apply_boot_failure_choice(action, true);
    }
    return;
  }
}

void spawn_ui_startup_watchdog() {
  (void)base::process_job_threads().start("ui-startup-watchdog", 0, [](std::stop_token stop) {
    UiStartupWatchdogActions actions;
    actions.stop = std::move(stop);
    (void)base::catch_panic([&] { run_ui_startup_watchdog(actions); });
  });
}

}  // namespace kivo::app
