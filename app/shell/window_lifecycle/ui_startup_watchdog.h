#pragma once
// The watchdog of one start of the user interface: a thread that follows the start-up
// stages of the startup state. When the start stops making progress it first relaunches the
// program with software rendering; when the window renders in software already (or the program
// runs in safe mode) it asks the user with the slow-start dialog.
//
//   kivo::app::spawn_ui_startup_watchdog();      // the setup sequence, and each armed window opening
//
// Timing, on the startup records' clock (injectable): a poll every 250 ms; stalled after more
// than 119 whole seconds since the watch began, or after at least 60 whole seconds since the
// watch began and at least 30 since the last new stage. The watchdog ends when the progress level
// rises above 2, after the retry was requested, or after a dialog choice was carried out; it holds
// no lock while it sleeps, shows the dialog or relaunches.

#include <functional>
#include <stop_token>

#include "app/shell/startup_recovery/recovery_dialog.h"
#include "kivo-base/clock.h"

namespace kivo::app {

// The watchdog's seams: its clock and what it does when it acts.
struct UiStartupWatchdogActions {
  const base::Clock* clock = nullptr;  // none: the startup records' clock
  // The slow-start dialog; default: show_boot_failure_dialog(slow_start).
  std::function<BootFailureAction()> ask;
  // The software-rendering relaunch; default: handle_boot_failure_choice (ends the process on
  // success).
  std::function<void()> relaunch_for_software_rendering;
  // Carries out a dialog choice; default: apply_boot_failure_choice with exit_after.
  std::function<void(BootFailureAction)> carry_out;
  // Called before each wait between polls, so an observer driving the clock knows a poll is done.
  std::function<void()> polled;
  // Ends the watch between polls when requested.
  std::stop_token stop;
};

// The thread body.
void run_ui_startup_watchdog(const UiStartupWatchdogActions& actions);

// Starts a "ui-startup-watchdog" thread with the default actions, owned by the process's job
// threads (whose stop ends its watch); a thread that cannot start is left at that.
void spawn_ui_startup_watchdog();

}  // namespace kivo::app
