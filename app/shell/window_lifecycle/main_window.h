#pragma once
// The program's one window: the web view labelled "main" showing the embedded front end. Opening
// it returns the window when it exists, else checks WebKitGTK, picks the web view's data folder
// (carrying local storage over between the normal and the software profile), builds the window
// with the process-failure handler, and, when armed, starts the start-up tracking afresh with a
// new watchdog.
//
//   kivo::app::show_or_create_main_window(app);                  // tray, second launch, deep link
//   auto window = kivo::app::ensure_main_window(app, /*arm=*/false);   // the setup sequence
//
// ensure_main_window holds the lifecycle's main_window_lock from its first step to its last, so
// only one main window is ever built. It may run on any thread while the main loop runs; on the
// main thread it keeps running the main context while another opener holds the lock, so the
// main thread never blocks on it. Windows are built and presented on the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/window_labels/window_labels.h"
#include "app/shell/startup_recovery/main_window_error.h"
#include "kivo-base/error.h"
#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::app {

// Where the main window's folders are and what it checks; the process's own unless a test
// manages one of its own in the shell.
struct MainWindowSetup {
  // The local data folder (the normal web view profile); none: unknown.
  std::optional<std::filesystem::path> local_data_dir;
  // The roaming data folder the asset scope is relative to.
  std::optional<std::filesystem::path> roaming_data_dir;
  // "major.minor.micro" of the WebKitGTK in use, or none when it cannot be asked.
  std::function<std::optional<std::string>()> webkit_version;
  // Starts the watchdog of an armed opening.
  std::function<void()> start_watchdog;
};
MainWindowSetup process_main_window_setup();

// The oldest WebKitGTK the shell's window works with.
inline constexpr int kMinimumWebkitMajor = 2;
inline constexpr int kMinimumWebkitMinor = 40;
// Whether "major.minor.micro" is at least the minimum; false for text that is not a version.
bool webkit_version_supported(std::string_view version);

// Unminimize, show, focus. Any thread (runs on the main thread).
void present_main_window(platform::shell::App& app);

// Presents the window when it exists; otherwise opens it on a "main-window-open" thread of the
// process's job threads.
void show_or_create_main_window(platform::shell::App& app);

// The body of "main-window-open": ensure_main_window armed, then present, or the failure handling
// that keeps the program running.
void open_main_window(platform::shell::App& app);

std::expected<platform::webview::Window*, MainWindowError> ensure_main_window(platform::shell::App& app, bool arm);

// Makes the main window's failures reach the process-failure handler; warns when there is no
// window.
void install_process_failure_handler(platform::shell::App& app);

}  // namespace kivo::app
