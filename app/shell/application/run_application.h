#pragma once
// The user-interface role of the executable: crash reporting, the application context, the
// instance role, the launch report, the shell's application with its plugins, managed states and
// hooks, then GTK's loop. The process ends from here once the loop ends; only a failed build
// returns, after its failure handling.
//
//   return kivo::app::run_application();                 // the entry, on the main thread
//
// The pieces other modules provide (crash reporting, the launch trigger, the launch report, the
// failure handling) come in through ApplicationRunServices; each empty one is skipped.
//
// Main thread only; once per process.

#include <functional>
#include <memory>
#include <vector>

#include "app/base/context/application_context.h"
#include "app/base/logging/process_end.h"
#include "app/shell/application/instance_role.h"
#include "kivo-base/error.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {

struct LaunchSummary;

struct ApplicationRunServices {
  // Starts crash reporting; the guard it returns is dropped when the run returns.
  std::function<std::shared_ptr<void>()> start_crash_reporting;
  // Settles the launch trigger before any other thread reads it.
  std::function<void()> fix_launch_trigger;
  // Builds the launch context from the role and the launch history and starts the launch report.
  std::function<void(InstanceRole, const std::vector<LaunchSummary>&)> start_launch_report;
  // Builds the generated application context; runs on the context-creation thread.
  std::function<context::ApplicationContext()> generate_context = context::build_application_context;
  // Handles a failed build; default: one line on standard error.
  std::function<void(const base::Error&)> handle_run_failure;
  // Ends the process with the code; default: drains the file log (at most 1 s), flushes the
  // standard streams and calls _exit, so no static destructor races the threads still running.
  std::function<void(int)> end_process;
  platform::Paths paths = platform::Paths::from_process();
};

// The process's services; the entry binds its own pieces into them.
ApplicationRunServices default_application_run_services();

// Exit code 0: the run returned after a failed build.
int run_application();
int run_application(ApplicationRunServices services);

// The default end of the process (end_process) lives with the file log it drains.

// The end of every orderly end of a launch, and the one place that records it: the loop's end,
// whatever ended it (the tray's Quit, the last window closed, SIGINT, SIGTERM or SIGHUP, the
// front end's restart commands), and a second launch that handed its command line to the running
// instance. A start still in progress becomes "quick_exit" (record_quick_exit), so a launch that
// ended in order never counts as a failed start and never leads a later one into safe mode; a
// start that ended already keeps its outcome. A second launch has no start-up record of its own
// and leaves the running instance's as it is. Then `end` ends the process with `code` (none: the
// default end_process).
void end_launch(int code, const std::function<void(int)>& end);

// The answer to SIGINT, SIGTERM and SIGHUP (a logout sends SIGTERM): logs the signal and quits as
// the tray's Quit does, once, through the clean-up. Main thread.
void answer_quit_signal(platform::shell::App& app, int number);

}  // namespace kivo::app
