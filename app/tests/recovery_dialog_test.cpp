/*
 * Pins the wording of the start-up diagnostics text and the make-up of the failure dialog without
 * opening a window. One set of made-up facts feeds both: two cases pass it to
 * startup_diagnostics_text, whole or stripped down, and a third passes it to boot_failure_dialog
 * and inspects the buttons, icon flag and embedded text of the result. The last case covers the
 * way back, from the id a dialog returns to the action boot_failure_action picks. Button ids are
 * written as plain numbers, so renumbering a button fails here.
 */
#include "app/shell/startup_recovery/recovery_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::app::recovery_dialog_test {
namespace {

// Fills in the optional parts too, so the full text has an error code, stage and launch id to
// show; the fallback case then takes parts away from this same set.
StartupDiagnosticsFacts facts() {
  StartupDiagnosticsFacts f;
  f.version = "1.4.0";
  f.channel = "linux_deb";
  f.os_version = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
  f.webkit_version = "2.50.6";
  f.disk = "SSD";
  f.cpu_features = 0x3f;
  f.launch = {.software_rendering = true,
              .safe_mode_reason = SafeModeReason::kAutomatic,
              .rendering_reason = UiRenderingReason::kSafeMode};
  f.current = StartupDiagnosticsFacts::CurrentStart{"webview_page_load_started", 1234, "3f2b8c1e"};
  LaunchSummary older{.launch_id = "a",
                      .app_version = "1.3.9",
                      .stage = "ui_ready",
                      .outcome = "ui_ready",
                      .elapsed_ms = 900,
                      .ui_rendering_mode = "hardware",
                      .error_code = std::nullopt};
  // Sets safe_mode and error_code where the older launch leaves both out, which is why its
  // expected line has four items in brackets and the other has two.
  LaunchSummary newer{.launch_id = "b",
                      .app_version = "1.4.0",
                      .stage = "webview_create_failed",
                      .outcome = "in_progress",
                      .elapsed_ms = 50,
                      .ui_rendering_mode = "software",
                      .safe_mode = true,
                      .error_code = "window_create_failed"};
  // Newest first; the expected text lists the launches in this same order.
  f.recent = {newer, older};
  f.logs_folder = "/home/u/.local/state/daze.marlquist.app/logs";
  return f;
}

TEST(StartupDiagnosticsText, ReportsTheStartLineByLine) {
  // One comparison of the whole text fixes the order of the lines, the CRLF endings, the two-space
  // indent of launches and the missing line break after the logs path.
  EXPECT_EQ(startup_diagnostics_text(BootFailureKind::kWebviewCreateFailed, "hresult_0x80004005", facts()),
            "Kivo Daze startup diagnostics\r\n"
            "version: 1.4.0 (linux_deb)\r\n"
            "problem: webview_create_failed\r\n"
            "error code: hresult_0x80004005\r\n"
            "windows: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)\r\n"
            "webview2: 2.50.6\r\n"
            "disk: SSD\r\n"
            "cpu features: 0x3f\r\n"
            "rendering: software (SafeMode), safe mode: Automatic\r\n"
            "stage: webview_page_load_started after 1234 ms\r\n"
            "launch id: 3f2b8c1e\r\n"
            "recent launches:\r\n"
            "  1.4.0 in_progress at webview_create_failed (50 ms, software, safe mode, window_create_failed)\r\n"
            "  1.3.9 ui_ready at ui_ready (900 ms, hardware)\r\n"
            "logs: /home/u/.local/state/daze.marlquist.app/logs");
}

TEST(StartupDiagnosticsText, OptionalLinesAndFallbackWords) {
  auto f = facts();
  f.os_version.reset();
  f.webkit_version.reset();
  f.current.reset();
  f.recent.clear();
  f.launch = {};
  f.cpu_features = 0;
  // A missing value is treated in one of two ways: system and web view versions keep their line
  // with a fallback word, while the error code, stage and launch id lose theirs.
  const auto text = startup_diagnostics_text(BootFailureKind::kSlowStart, std::nullopt, f);
  for (const char* line :
       {"problem: slow_start\r\n", "windows: unknown\r\n", "webview2: not available\r\n", "cpu features: 0x0\r\n",
        "rendering: hardware (Default), safe mode: none\r\n", "recent launches:\r\nlogs: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  for (const char* absent : {"error code: ", "stage: ", "launch id: "}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(BootFailureDialog, EachKindHasItsButtonsIconAndCancel) {
  // The button lists are in display order. Cancelling a slow start gives 101, which keeps waiting,
  // while the two web view failures cancel to 105, which closes.
  const struct Case {
    BootFailureKind kind;
    std::vector<std::uint32_t> buttons;
    std::uint32_t cancel_id;
    bool warning;
    bool completion;
  } cases[] = {
      {BootFailureKind::kWebviewRuntimeMissing, {103, 104, 105}, 105, false, false},
      {BootFailureKind::kWebviewCreateFailed, {103, 102, 104, 105}, 105, false, false},
      {BootFailureKind::kSlowStart, {101, 102, 103, 104}, 101, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(problem_name(c.kind));
    const auto dialog = boot_failure_dialog(c.kind, std::nullopt, facts());
    std::vector<std::uint32_t> ids;
    for (const auto& b : dialog.buttons) ids.push_back(b.id);
    EXPECT_EQ(ids, c.buttons);
    EXPECT_EQ(dialog.cancel_id, c.cancel_id);
    EXPECT_EQ(dialog.warning, c.warning);
    // Checks just whether a completion callback is set; calling it is left to the window test.
    EXPECT_EQ(static_cast<bool>(dialog.completion), c.completion);
    EXPECT_EQ(dialog.copy_button_id, 104u);
    EXPECT_FALSE(dialog.title.empty());
    EXPECT_NE(dialog.diagnostics.find(problem_name(c.kind)), std::string::npos);
  }
}

TEST(BootFailureDialog, ResultIdsMapToActions) {
  // 0 belongs to no button and 104 is the copy button, yet both map to kClose, so an answer
  // without a choice of its own ends in closing.
  const struct Case {
    std::uint32_t id;
    BootFailureAction action;
  } cases[] = {{101, BootFailureAction::kKeepWaiting},    {102, BootFailureAction::kSafeMode},
               {103, BootFailureAction::kRepairWebView2}, {104, BootFailureAction::kClose},
               {105, BootFailureAction::kClose},          {0, BootFailureAction::kClose}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(boot_failure_action(c.id), c.action);
  }
}

}  // namespace
}  // namespace kivo::app::recovery_dialog_test
