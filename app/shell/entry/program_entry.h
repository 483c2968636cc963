#pragma once
// The first code of the program: picks the process's role from its command line and ends the
// process with that role's exit code, or prepares the launch of the user interface and hands
// over to the application run.
//
//   int main() {
//     kivo::base::set_current_thread_name("main");
//     kivo::app::program_entry({.application_run = [] { return run_application(); }});
//   }
//
// Roles, in the order the command line is examined (arguments compared whole, case-sensitively;
// the program path is never examined):
//   --check-webview2 anywhere            0 when WebKitGTK loads and reports a version, else 3
//   --record-install-completed           installer hook: 1 (not part of this build)
//   --record-uninstall-startup-context   uninstaller hook: 0 when done, 1 otherwise
//   --kivo-inference-worker first        the worker loop when it is the only argument, else 2
//   --kivo-optional-runtime-preflight,
//   --kivo-optional-runtime-model-preflight first
//                                        preflight child: its exit code (2 without one)
//   anything else, with --version,
//   --help or an unknown option          printed (answer_command_line), then 0 or 2
//   anything else                        the user interface: wait for a replaced instance
//                                        (--kivo-wait-for-pid=N), decide safe mode, decide the
//                                        rendering mode, then the application run's exit code
//
// Nothing here writes to the log, and no failure is shown: what cannot be opened, waited for or
// read counts as absent. The entry runs once, on the main thread, before any other thread exists;
// it reads and removes KIVO_LAUNCH_TRIGGER there (see launch_trigger.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/logging/launch_mode.h"

namespace kivo::app {

// Exit codes: callers of the one-shot modes and the worker's parent read nothing else.
inline constexpr int kExitOk = 0;
inline constexpr int kExitHookFailed = 1;
inline constexpr int kExitChildFailed = 2;
inline constexpr int kExitWebViewMissing = 3;
inline constexpr int kExitContextPanicked = 101;

inline constexpr std::string_view kCheckWebViewFlag = "--check-webview2";
inline constexpr std::string_view kRecordInstallCompletedFlag = "--record-install-completed";
inline constexpr std::string_view kRecordUninstallContextFlag = "--record-uninstall-startup-context";
inline constexpr std::string_view kInferenceWorkerFlag = "--kivo-inference-worker";
inline constexpr std::string_view kRuntimePreflightFlag = "--kivo-optional-runtime-preflight";
inline constexpr std::string_view kRuntimeModelPreflightFlag = "--kivo-optional-runtime-model-preflight";
inline constexpr std::string_view kWaitForPidPrefix = "--kivo-wait-for-pid=";
inline constexpr std::string_view kSafeModeFlag = "--safe-mode";
inline constexpr std::string_view kSafeModeEntryPrefix = "--safe-mode-entry=";

inline constexpr std::string_view kVersionFlag = "--version";
inline constexpr std::string_view kHelpFlag = "--help";

// The options every Linux program answers without starting: --version and --help print to
// standard output and end with 0; an option the program does not know is named on standard error
// and ends with 2. Examined before the user interface's launch, so neither opens a window nor
// hands anything to a running instance. An argument counts as an option when it starts with "-"
// and is more than "-"; a "kivorvc://" link or any other argument is left to the launch. The
// options the program's own callers pass (the worker, the preflight children, the hooks,
// relaunches, the autostart entry) are known options.
struct CommandLineAnswer {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// The answer for `arguments` (the command line without the program's path), or none when the
// launch goes on. `version` is the program's version text.
std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string> arguments, std::string_view version);

enum class SafeModeEntryPath : std::uint8_t { kShortcut, kArgument, kMenu, kStartupPrompt, kAutomatic };

std::string_view serialized(SafeModeReason reason);       // "argument", "automatic"
std::string_view serialized(SafeModeEntryPath path);      // "shortcut", "argument", "menu", ...

// What the process's roles run. The interface role and the worker loop return the process's exit
// code; an empty worker loop means this build has none (exit 2).
struct ProcessRoles {
  std::function<int()> application_run;
  std::function<int()> inference_worker;
  // The preflight child, given the whole command line; empty means this build has none (exit 2).
  std::function<int(std::span<const std::string> command_line)> runtime_preflight;
  // Waits for the replaced instance to end; empty: wait_for_process_end with 10 s.
  std::function<void(std::uint32_t pid)> wait_for_previous_instance;
  // The uninstaller's hook; empty means this build has none (exit 1).
  std::function<int()> record_uninstall_startup_context;
  // The installer's hook; empty means this build has none (exit 1).
  std::function<int()> record_install_completed;
};

// Reads the command line from /proc/self/cmdline, runs the chosen role and exits.
[[noreturn]] void program_entry(ProcessRoles roles);
// The same with a given command line (program path first); the process command line of the
// launch trigger is then this one.
[[noreturn]] void program_entry(std::vector<std::string> command_line, ProcessRoles roles);

enum class ProcessRole : std::uint8_t {
  kCheckWebView,
  kRecordInstallCompleted,
  kRecordUninstallContext,
  kInferenceWorker,
  kInferenceWorkerMisused,  // the worker flag followed by more arguments
  kPreflight,
  kUserInterface,
};
// The role the command line (program path first) asks for.
ProcessRole process_role(std::span<const std::string> command_line);

// The first argument "--kivo-wait-for-pid=N" whose N is a valid unsigned 32-bit decimal number
// (optional leading "+", digits only) other than 0.
std::optional<std::uint32_t> wait_for_pid_argument(std::span<const std::string> arguments);

// Whether a desktop entry started this process: GIO_LAUNCHED_DESKTOP_FILE, trimmed and with A-Z
// lower-cased, ends with ".desktop", and GIO_LAUNCHED_DESKTOP_FILE_PID is `own_pid`.
bool started_from_desktop_entry(const char* desktop_file, const char* desktop_file_pid, std::int64_t own_pid);

struct SafeModeDecision {
  std::optional<SafeModeReason> reason;
  std::optional<SafeModeEntryPath> entry_path;  // set exactly when `reason` is
  friend bool operator==(const SafeModeDecision&, const SafeModeDecision&) = default;
};
// The crash-loop rule and the entry path; pure. `arguments` excludes the program path.
SafeModeDecision decide_safe_mode(std::span<const std::string> arguments, std::size_t consecutive_failed_starts,
                                  bool from_desktop_entry);

// The safe-mode entry path stored by the entry; none outside safe mode.
std::optional<SafeModeEntryPath> safe_mode_entry_path();

// WebKitGTK's version "major.minor.micro" when libwebkit2gtk-4.1.so.0 loads and answers.
std::optional<std::string> webkit_version();

// The command line the entry examined, or else this process's /proc/self/cmdline; arguments that
// are not valid UTF-8 hold U+FFFD in place of each bad sequence.
const std::vector<std::string>& process_command_line();

}  // namespace kivo::app
