/*
 * Builds the start-up failure dialog, shows it and carries out the answer.
 * show_boot_failure_dialog gathers facts about the process, turns them into a report and a
 * RecoveryDialog, and maps the pressed id to an action; apply_boot_failure_choice then acts on it.
 * Gathering is kept apart from formatting, so the report text depends only on its arguments. The
 * button ids link the steps: the same id is put on the button, returned by the platform dialog and
 * translated by boot_failure_action.
 */
#include "app/shell/startup_recovery/recovery_dialog.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/base/native_strings/native_strings.h"
#include "app/inference/gpu/system_facts.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/startup_recovery/relaunch.h"
#include "platform/command_dialog.h"

#ifndef KIVO_WEBKIT_REPAIR_PAGE
// Applies only when the build does not define the macro. A definition has to be a string literal,
// because webkit_repair_page returns a view of it that must stay valid.
#define KIVO_WEBKIT_REPAIR_PAGE "https://packages.debian.org/stable/libwebkit2gtk-4.1-0"
#endif

namespace kivo::app {
namespace {

// The distribution channel of the Linux build.
constexpr std::string_view kInstallChannel = "linux_deb";

// Text keys and button ids of one dialog kind; the keys are looked up with native_text only when
// the dialog is built.
struct KindTexts {
  std::string_view title_key;
  std::string_view body_key;
  std::vector<std::uint32_t> buttons;
};

// Only the slow start offers to keep waiting, and a missing runtime offers no safe mode. Neither
// failure kind lists kKeepWaitingId, so their cancel id has to be the close button.
KindTexts kind_texts(BootFailureKind kind) {
  switch (kind) {
    case BootFailureKind::kWebviewRuntimeMissing:
      return {"webviewProblemTitle", "webviewMissingBody", {kRepairWebView2Id, kCopyDiagnosticsId, kCloseKivoId}};
    case BootFailureKind::kWebviewCreateFailed:
      return {"webviewProblemTitle",
              "webviewFailedBody",
              {kRepairWebView2Id, kSafeModeId, kCopyDiagnosticsId, kCloseKivoId}};
    case BootFailureKind::kSlowStart:
      break;
  }
  return {"webviewSlowTitle", "webviewSlowBody", {kKeepWaitingId, kSafeModeId, kRepairWebView2Id, kCopyDiagnosticsId}};
}

RecoveryButton button(std::uint32_t id) {
  switch (id) {
    case kKeepWaitingId:
      return {native_text("keepWaiting"), native_text("keepWaitingNote"), id};
    case kSafeModeId:
      return {native_text("safeMode"), native_text("safeModeNote"), id};
    case kRepairWebView2Id:
      return {native_text("repairWebView2"), native_text("repairWebView2Note"), id};
    case kCopyDiagnosticsId:
      return {native_text("copyDiagnostics"), native_text("copyDiagnosticsNote"), id};
    default:
      // An id without a case becomes a close button carrying kCloseKivoId, not the id passed in,
      // so pressing it still maps to kClose.
      return {native_text("closeKivo"), std::nullopt, kCloseKivoId};
  }
}

std::string_view safe_mode_text(const std::optional<SafeModeReason>& reason) {
  if (!reason) return "none";
  return *reason == SafeModeReason::kArgument ? "Argument" : "Automatic";
}

}  // namespace

std::string_view problem_name(BootFailureKind kind) {
  switch (kind) {
    case BootFailureKind::kWebviewRuntimeMissing:
      return "webview_runtime_missing";
    case BootFailureKind::kWebviewCreateFailed:
      return "webview_create_failed";
    case BootFailureKind::kSlowStart:
      break;
  }
  return "slow_start";
}

// The copy id has no case of its own and would map to kClose if a dialog returned it. A new button
// needs a case here as well as in button(), or pressing it closes.
BootFailureAction boot_failure_action(std::uint32_t id) {
  switch (id) {
    case kKeepWaitingId:
      return BootFailureAction::kKeepWaiting;
    case kSafeModeId:
      return BootFailureAction::kSafeMode;
    case kRepairWebView2Id:
      return BootFailureAction::kRepairWebView2;
    default:
      return BootFailureAction::kClose;
  }
}

StartupDiagnosticsFacts gather_startup_diagnostics() {
  StartupDiagnosticsFacts facts;
  facts.version = std::string(app_version());
  facts.channel = std::string(kInstallChannel);
  facts.os_version = read_windows_version();
  facts.webkit_version = webkit_version();
  facts.disk = std::string(detect_app_data_drive_kind());
  facts.cpu_features = cpu_feature_mask();
  facts.launch = launch_mode();
  // Wall-clock time, because the record's start time is in Unix milliseconds too.
  const std::uint64_t now = unix_milliseconds(startup_clock().now_wall());
  with_startup_state([&](const StartupStateRecord& record) {
    // The wall clock can be set back during the start, and the unsigned subtraction would then
    // wrap to a huge value. Started at 5000 and now 7500 gives 2500; now 4000 gives 0.
    facts.current = StartupDiagnosticsFacts::CurrentStart{
        record.stage, now > record.started_at_unix_ms ? now - record.started_at_unix_ms : 0, record.launch_id};
  });
  auto history = load_launch_history();
  // The history is stored oldest first, so it is copied in reverse to put the newest launch at the
  // top of the report.
  facts.recent.assign(history.launches.rbegin(), history.launches.rend());
  const auto logs = startup_logs_folder();
  facts.logs_folder = logs ? logs->string() : "unknown";
  return facts;
}

// Facts that could not be read still get their line, with a placeholder such as "unknown", while
// the error code and the current start are left out when absent.
std::string startup_diagnostics_text(BootFailureKind kind, const std::optional<std::string>& error_code,
                                     const StartupDiagnosticsFacts& facts) {
  std::vector<std::string> lines;
  lines.emplace_back("Kivo Daze startup diagnostics");
  lines.push_back(fmt::format("version: {} ({})", facts.version, facts.channel));
  lines.push_back(fmt::format("problem: {}", problem_name(kind)));
  if (error_code) lines.push_back("error code: " + *error_code);
  lines.push_back("windows: " + facts.os_version.value_or("unknown"));
  // The label says webview2, but the value is the version returned by webkit_version().
  lines.push_back("webview2: " + facts.webkit_version.value_or("not available"));
  lines.push_back("disk: " + facts.disk);
  lines.push_back(fmt::format("cpu features: {:#x}", facts.cpu_features));
  lines.push_back(
      fmt::format("rendering: {} ({}), safe mode: {}",
                  serialized(facts.launch.software_rendering ? UiRenderingMode::kSoftware : UiRenderingMode::kHardware),
                  display_form(facts.launch.rendering_reason), safe_mode_text(facts.launch.safe_mode_reason)));
  if (facts.current) {
    lines.push_back(fmt::format("stage: {} after {} ms", facts.current->stage, facts.current->elapsed_ms));
    lines.push_back("launch id: " + facts.current->launch_id);
  }
  lines.emplace_back("recent launches:");
  for (const auto& launch : facts.recent) {
    // The parenthesis stays open here so that the optional parts can be appended, and it is closed
    // when the line is stored: "  1.2.0 quick_exit at slow (840 ms, software, safe mode)".
    std::string line = fmt::format("  {} {} at {} ({} ms, {}", launch.app_version, launch.outcome, launch.stage,
                                   launch.elapsed_ms, launch.ui_rendering_mode);
    if (launch.safe_mode) line += ", safe mode";
    if (launch.error_code) line += ", " + *launch.error_code;
    lines.push_back(line + ")");
  }
  lines.push_back("logs: " + facts.logs_folder);
  return fmt::format("{}", fmt::join(lines, "\r\n"));
}

// Slow start differs in three ways: it can close by itself once the wait is over, cancelling it
// means keep waiting, and it is shown as a warning. For the other kinds the completion function
// stays empty and cancelling means close.
RecoveryDialog boot_failure_dialog(BootFailureKind kind, const std::optional<std::string>& error_code,
                                   const StartupDiagnosticsFacts& facts) {
  const KindTexts texts = kind_texts(kind);
  RecoveryDialog dialog;
  dialog.title = native_text(texts.title_key);
  dialog.body = native_text(texts.body_key);
  for (const auto id : texts.buttons) dialog.buttons.push_back(button(id));
  dialog.diagnostics = startup_diagnostics_text(kind, error_code, facts);
  dialog.copied_message = native_text("diagnosticsCopied");
  dialog.copy_button_id = kCopyDiagnosticsId;
  const bool slow = kind == BootFailureKind::kSlowStart;
  if (slow) dialog.completion = startup_wait_is_over;
  dialog.cancel_id = slow ? kKeepWaitingId : kCloseKivoId;
  dialog.warning = slow;
  return dialog;
}

BootFailureAction show_boot_failure_dialog(BootFailureKind kind, const std::optional<std::string>& error_code) {
  return boot_failure_action(
      show_recovery_task_dialog(boot_failure_dialog(kind, error_code, gather_startup_diagnostics())));
}

// Translates the dialog into the platform request and blocks until it is answered. The diagnostics
// travel as clipboard text, bound to the copy button by its id.
std::uint32_t show_recovery_task_dialog(const RecoveryDialog& dialog) {
  platform::dialogs::CommandDialog request;
  request.window_title = native_text("windowTitle");
  request.title = dialog.title;
  request.body = dialog.body;
  for (const auto& b : dialog.buttons) request.buttons.push_back({b.label, b.note, b.id});
  request.clipboard_text = dialog.diagnostics;
  // The text for after copying repeats the body and adds the confirmation below a blank line, so
  // the explanation stays readable.
  request.copied_body = dialog.body + "\n\n" + dialog.copied_message;
  request.copy_button_id = dialog.copy_button_id;
  request.completion = dialog.completion;
  request.cancel_id = dialog.cancel_id;
  request.warning = dialog.warning;
  const std::uint32_t chosen = platform::dialogs::show_command_dialog(request);
  // 0 means that no button was chosen. It becomes the cancel id, so no real button may use the id
  // 0.
  return chosen == 0 ? dialog.cancel_id : chosen;
}

// Used as the completion test of the slow-start dialog, so it runs while that dialog is open and
// should stay quick and free of side effects.
bool startup_wait_is_over() {
  if (is_ui_ready() || main_window_failed()) return true;
  // Stays false when there is no start-up record, since the callback does not run then; the
  // progress level alone decides in that case.
  bool ended = false;
  with_startup_state([&](const StartupStateRecord& record) { ended = record.outcome != StartupOutcome::kInProgress; });
  return ended || startup_progress_level() > 2;
}

std::string_view webkit_repair_page() { return KIVO_WEBKIT_REPAIR_PAGE; }

// The safe-mode branch comes back only if the relaunch failed, because success ends the process
// inside it.
void apply_boot_failure_choice(BootFailureAction action, bool exit_after) {
  switch (action) {
    case BootFailureAction::kSafeMode:
      handle_boot_failure_choice(RelaunchMode::kSafeModeStartupPrompt);
      break;
    case BootFailureAction::kRepairWebView2:
      platform::dialogs::open_uri_in_browser(std::string(webkit_repair_page()));
      break;
    case BootFailureAction::kKeepWaiting:
    case BootFailureAction::kClose:
      break;
  }
  // Applies to whichever action was chosen, kKeepWaiting included, so exit_after must be false
  // where waiting is meant to continue the start.
  if (exit_after) exit_after_failure();
}

}  // namespace kivo::app
