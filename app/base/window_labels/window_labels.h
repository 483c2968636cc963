#pragma once
// The labels of the application's windows, for the modules that look a window up in the shell
// without opening or managing it (window_lifecycle/main_window.h opens the main window).
//
//   if (auto* window = get_main_window(app)) focused = window->is_focused();   // main thread

#include <string_view>

#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// The window and its web view labelled "main", or null. Main thread.
inline platform::webview::Window* get_main_window(const platform::shell::App& app) {
  return app.window(kMainWindowLabel);
}

}  // namespace kivo::app
