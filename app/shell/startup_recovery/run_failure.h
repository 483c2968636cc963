#pragma once
// When the shell cannot build the application, the user learns that the program could not start
// and gets a way out: the failure goes into the start-up records, the diagnostic log and a crash
// report, and the start-up failure dialog is shown once (unless a main-window failure already
// showed it in this process).
//
//   ApplicationRunServices services;
//   services.handle_run_failure = kivo::app::handle_run_failure;
//
// Main thread, at the end of the application run, while no window exists. The error's text is
// neither shown nor sent. A safe-mode choice that relaunches ends the process with 0; every other
// road returns, and the run then ends the process normally.

#include "kivo-base/error.h"

namespace kivo::app {

void handle_run_failure(const base::Error& error);

}  // namespace kivo::app
