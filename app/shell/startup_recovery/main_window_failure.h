#pragma once
// What happens when the main window cannot be created: the failure goes into the start-up
// records, the diagnostic log and a crash report, the start-up failure dialog asks the user, and
// the choice is carried out. At start-up the process then ends; in a running instance (opened from
// the tray, a second launch or a deep link) it keeps running without a window.
//
//   if (auto window = ensure_main_window(app, false); !window) {
//     kivo::app::handle_main_window_failure(window.error(), /*keep_running=*/false);  // does not return
//   }
//
// Runs on the thread that failed to open the window, with no window lock held; it blocks while
// the dialog is open (the main loop must keep running when that thread is not the main thread).

#include <string>
#include <string_view>

#include "app/shell/startup_recovery/main_window_error.h"

namespace kivo::app {

inline constexpr std::string_view kStageWebviewRuntimeMissing = "webview_runtime_missing";
inline constexpr std::string_view kStageWebviewCreateFailed = "webview_create_failed";
inline constexpr std::size_t kMaxErrorCodeCharacters = 48;

// Sets main_window_failed, records the failure, reports it, shows the dialog and carries out the
// choice; ends the process unless `keep_running` (or the choice relaunched it).
void handle_main_window_failure(const MainWindowError& error, bool keep_running);

// Records `stage` and, when it is the current stage of a start still in progress, stores the
// first 48 characters of `error_code` as the record's errorCode.
void record_startup_failure(std::string_view stage, std::string_view error_code);

// Sends one crash-report message event at level error, with the extra value error_code when
// given; nothing when crash reporting is off.
void report_startup_failure_event(std::string message, std::string_view error_code);

// Waits at most 2 s for queued crash reports to leave; returns at once when reporting is off.
void flush_startup_crash_reports();

}  // namespace kivo::app
