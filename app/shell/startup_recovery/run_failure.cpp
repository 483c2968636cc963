/*
 * Handles a failed application run in two parts: it records and reports the failure on each call,
 * then shows the failure dialog only if this call is the first to claim the main-window failure
 * mark.
 */
#include "app/shell/startup_recovery/run_failure.h"

#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/main_window_failure.h"
#include "app/shell/startup_recovery/recovery_dialog.h"

namespace kivo::app {
namespace {

constexpr int kDiagnosticAppRunFailed = 34;

// Whether this call set the flag, false when a main-window failure set it before.
bool claim_main_window_failed() {
  // Read before the set: afterwards the flag is true either way, and the caller could not learn
  // whether it came first.
  const bool before = main_window_failed();
  set_main_window_failed();
  return !before;
}

}  // namespace

void handle_run_failure(const base::Error&) {
  record_startup_stage(kStageAppRunFailed);
  append_startup_diagnostic(kDiagnosticAppRunFailed);
  report_startup_failure_event("Kivo Daze application shell (GTK and WebKitGTK) failed to start", {});
  flush_startup_crash_reports();
  if (!claim_main_window_failed()) return;
  record_startup_failure(kStageAppRunFailed, kStageAppRunFailed);
  const auto action = show_boot_failure_dialog(BootFailureKind::kWebviewCreateFailed, std::string(kStageAppRunFailed));
  apply_boot_failure_choice(action, false);
}

}  // namespace kivo::app
