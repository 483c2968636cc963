/*
 * Sorts a web process failure by whether the UI is ready. After that point
 * on_webview_process_failed answers with a reload while the count allows it; before it, the
 * failure kind is mapped to a stage and a diagnostic number and the answer is kNothing. The reload
 * count is the only state kept here.
 */
#include "app/shell/startup_recovery/process_failure.h"

#include <atomic>

#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_state.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

constexpr std::string_view kLogTarget = "app.window_lifecycle";
constexpr int kDiagnosticBrowserProcessExited = 25;
constexpr int kDiagnosticRendererReloaded = 40;

std::atomic<std::uint32_t>& reload_count() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

struct Category {
  std::string_view stage;
  int diagnostic;
};

// Kinds 1 and 3 share one category, and unlisted kinds, such as 9, fall into the last one. The
// numbers run upwards from 25, so kind 2 gives 25 + 2 = 27.
Category category(int kind) {
  switch (kind) {
    case 0:
      return {"webview_browser_process_exited", kDiagnosticBrowserProcessExited};
    case 1:
    case 3:
      return {"webview_render_process_exited", kDiagnosticBrowserProcessExited + 1};
    case 2:
      return {"webview_render_process_unresponsive", kDiagnosticBrowserProcessExited + 2};
    case 6:
      return {"webview_gpu_process_exited", kDiagnosticBrowserProcessExited + 3};
    default:
      return {"webview_process_failed_other", kDiagnosticBrowserProcessExited + 4};
  }
}

}  // namespace

std::string_view process_failure_stage(int kind) { return category(kind).stage; }

std::uint32_t renderer_reload_count() { return reload_count().load(std::memory_order_acquire); }

ProcessFailureResponse on_webview_process_failed(int kind) {
  const auto log = base::logger(kLogTarget);
  if (is_ui_ready()) {
    // Only this thread increments, so the check and the increment need not be one step.
    if (reload_count().load(std::memory_order_acquire) >= kMaxRendererReloads) return ProcessFailureResponse::kNothing;
    // Narrower than the categories above: kind 3 has the stage of kind 1 but starts no reload.
    // Refused kinds return before the increment, so they use up none of the three reloads.
    if (kind != kWebviewRenderProcessExited && kind != kWebviewRenderProcessUnresponsive) {
      return ProcessFailureResponse::kNothing;
    }
    reload_count().fetch_add(1, std::memory_order_acq_rel);
    append_startup_diagnostic(kDiagnosticRendererReloaded);
    log->warn("WebView2 renderer failed after startup (kind={}); reloading", kind);
    return ProcessFailureResponse::kReload;
  }
  const Category found = category(kind);
  // The diagnostic number and the warning follow only when the stage was recorded, which keeps the
  // log in step with the start-up record.
  if (record_startup_stage(found.stage)) {
    append_startup_diagnostic(found.diagnostic);
    log->warn("WebView2 startup process failure: category={}", found.stage);
  }
  return ProcessFailureResponse::kNothing;
}

}  // namespace kivo::app
