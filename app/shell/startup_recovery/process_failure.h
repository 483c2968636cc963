#pragma once
// What a failure of the window's web process means. Once the front end has reported "ui_ready",
// a crashed or hanging web process is repaired by reloading the page, at most three times per
// process; before that the failure is only recorded as a start-up stage and in the diagnostic
// log, for the launch history and the watchdog to see.
//
//   switch (kivo::app::on_webview_process_failed(kWebviewRenderProcessExited)) { ... }
//
// WebKitGTK reports two of the failure kinds: "web-process-terminated" (a crash or the memory
// limit) is kind 1, "is-web-process-responsive" turning false is kind 2. The other kinds have no
// WebKitGTK signal; they keep their categories for completeness.
//
// Main thread (the window's signals); the reload count is atomic for readers on other threads.

#include <cstdint>
#include <string_view>

namespace kivo::app {

inline constexpr int kWebviewBrowserProcessExited = 0;
inline constexpr int kWebviewRenderProcessExited = 1;
inline constexpr int kWebviewRenderProcessUnresponsive = 2;
inline constexpr int kWebviewGpuProcessExited = 6;
inline constexpr int kWebviewUnknownProcessExited = 9;
inline constexpr std::uint32_t kMaxRendererReloads = 3;

// The start-up stage of a failure kind: "webview_render_process_exited", ...
std::string_view process_failure_stage(int kind);

// Reloads started by the handler in this process; never reset.
std::uint32_t renderer_reload_count();

enum class ProcessFailureResponse : std::uint8_t { kNothing, kReload };

// Decides, counts, records and logs one failure; kReload asks the caller to reload the page.
ProcessFailureResponse on_webview_process_failed(int kind);

}  // namespace kivo::app
