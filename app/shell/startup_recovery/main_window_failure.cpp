/*
 * Puts a failed window creation on record first and asks the user second.
 * handle_main_window_failure marks the failure, stores stage, error code and diagnostic number,
 * captures a crash event and flushes it, and only then blocks in the dialog, so the records exist
 * before the user answers or the process ends. The chosen action and the exit decision go to
 * apply_boot_failure_choice.
 */
#include "app/shell/startup_recovery/main_window_failure.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "app/base/crash_reports/crash_reports.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/recovery_dialog.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

constexpr int kDiagnosticWebview2RuntimeMissing = 36;
constexpr int kDiagnosticWebview2CreationFailed = 37;
constexpr auto kCrashReportFlushTime = std::chrono::seconds(2);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t count) {
  // Each step takes one lead byte plus its continuation bytes (10xxxxxx), so the cut never splits
  // a character: for "aéb" and count 2, at goes 0, 1, 3 and the result is "aé". A shorter text
  // comes back whole.
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

void record_startup_failure(std::string_view stage, std::string_view error_code) {
  record_startup_stage(stage);
  with_startup_state([&](StartupStateRecord& record) {
    // If the stage passed in did not become the current one, the code is dropped instead of being
    // attached to another stage or to a finished start.
    if (record.outcome != StartupOutcome::kInProgress || record.stage != stage) return;
    record.error_code = first_characters(error_code, kMaxErrorCodeCharacters);
    save_startup_state(record);
  });
}

void report_startup_failure_event(std::string message, std::string_view error_code) {
  CrashEvent event;
  event.event_id = base::uuid_v4();
  std::erase(event.event_id, '-');
  event.timestamp = std::chrono::system_clock::now();
  event.level = "error";
  event.message = std::move(message);
  event.thread_name = base::current_thread_name();
  event.main_thread = event.thread_name == "main";
  if (!error_code.empty()) event.extra.emplace_back("error_code", std::string(error_code));
  (void)capture_crash_event(std::move(event));
}

void flush_startup_crash_reports() { (void)flush_crash_reports(kCrashReportFlushTime); }

void handle_main_window_failure(const MainWindowError& error, bool keep_running) {
  // Set before the dialog blocks, because startup_wait_is_over tests this mark and a slow-start
  // dialog can stop waiting.
  set_main_window_failed();
  record_startup_failure(error.runtime_missing ? kStageWebviewRuntimeMissing : kStageWebviewCreateFailed, error.code);
  append_startup_diagnostic(error.runtime_missing ? kDiagnosticWebview2RuntimeMissing
                                                  : kDiagnosticWebview2CreationFailed);
  report_startup_failure_event("Kivo Daze WebView2 window creation failed", error.code);
  flush_startup_crash_reports();
  const auto action = show_boot_failure_dialog(
      error.runtime_missing ? BootFailureKind::kWebviewRuntimeMissing : BootFailureKind::kWebviewCreateFailed,
      error.code);
  // With keep_running, only a successful safe-mode relaunch still ends the process here.
  apply_boot_failure_choice(action, !keep_running);
}

}  // namespace kivo::app
