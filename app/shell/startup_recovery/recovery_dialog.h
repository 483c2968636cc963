#pragma once
// The start-up failure dialog: shown when the main window cannot be created or its start hangs,
// in the user's language (native_text), with a few ways out (keep waiting, start in safe mode,
// repair WebKitGTK, close) and a plain-text diagnostics report the user can copy for support.
//
//   const auto action = kivo::app::show_boot_failure_dialog(BootFailureKind::kSlowStart, std::nullopt);
//   kivo::app::apply_boot_failure_choice(action, /*exit_after=*/true);
//
// The dialog is GTK's (platform/command_dialog.h): it blocks the calling thread until it closes;
// any thread may call it while the main loop runs, and the main thread may call it before the
// loop runs. Without a display the result is the dialog's cancel id. GTK always has the dialog,
// so there is no plain message-box form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"

namespace kivo::app {

enum class BootFailureKind : std::uint8_t { kWebviewRuntimeMissing, kWebviewCreateFailed, kSlowStart };
enum class BootFailureAction : std::uint8_t { kKeepWaiting, kSafeMode, kRepairWebView2, kClose };

inline constexpr std::uint32_t kKeepWaitingId = 101;
inline constexpr std::uint32_t kSafeModeId = 102;
inline constexpr std::uint32_t kRepairWebView2Id = 103;
inline constexpr std::uint32_t kCopyDiagnosticsId = 104;
inline constexpr std::uint32_t kCloseKivoId = 105;

// "webview_runtime_missing", "webview_create_failed", "slow_start".
std::string_view problem_name(BootFailureKind kind);
// 101 keep waiting, 102 safe mode, 103 repair, any other id close.
BootFailureAction boot_failure_action(std::uint32_t id);

struct RecoveryButton {
  std::string label;
  std::optional<std::string> note;
  std::uint32_t id = 0;
  friend bool operator==(const RecoveryButton&, const RecoveryButton&) = default;
};

struct RecoveryDialog {
  std::string title;
  std::string body;
  std::vector<RecoveryButton> buttons;
  std::string diagnostics;
  std::string copied_message;
  std::optional<std::uint32_t> copy_button_id;
  std::function<bool()> completion;
  std::uint32_t cancel_id = 0;
  bool warning = false;
};

// What the diagnostics text reports; gathered from the process by gather_startup_diagnostics.
struct StartupDiagnosticsFacts {
  std::string version;
  std::string channel;
  std::optional<std::string> os_version;
  std::optional<std::string> webkit_version;
  std::string disk;
  std::uint32_t cpu_features = 0;
  LaunchMode launch;
  struct CurrentStart {
    std::string stage;
    std::uint64_t elapsed_ms = 0;
    std::string launch_id;
  };
  std::optional<CurrentStart> current;  // only when the startup state record exists
  std::vector<LaunchSummary> recent;    // newest first
  std::string logs_folder;
};

StartupDiagnosticsFacts gather_startup_diagnostics();

// The report, lines joined by CR LF without a final line break; pure.
std::string startup_diagnostics_text(BootFailureKind kind, const std::optional<std::string>& error_code,
                                     const StartupDiagnosticsFacts& facts);

// The dialog of `kind` with its texts, buttons and diagnostics; the completion test only for the
// slow start.
RecoveryDialog boot_failure_dialog(BootFailureKind kind, const std::optional<std::string>& error_code,
                                   const StartupDiagnosticsFacts& facts);

// Builds the dialog, shows it and maps the pressed id.
BootFailureAction show_boot_failure_dialog(BootFailureKind kind, const std::optional<std::string>& error_code);

// Shows the dialog; the pressed id, or `cancel_id` when closed without a button or when the
// completion test turned true.
std::uint32_t show_recovery_task_dialog(const RecoveryDialog& dialog);

// The UI is ready, a main-window failure was handled, the start is no longer in progress, or the
// progress level is above 2.
bool startup_wait_is_over();

// The page a repair opens: how to reinstall WebKitGTK (a build setting).
std::string_view webkit_repair_page();

// Safe mode relaunches (ending the process on success); repair opens the repair page; then, with
// `exit_after`, the process ends with 1.
void apply_boot_failure_choice(BootFailureAction action, bool exit_after);

}  // namespace kivo::app
