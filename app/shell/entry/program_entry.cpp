/*
 * Decides what this process is to do from its command line, does it and ends the process with the
 * resulting exit code. program_entry stores the command line in a process-wide cell, picks a role
 * and runs that role's callback; a user interface launch first answers help, version and unknown
 * options. What remains goes to run_user_interface, which waits for a replaced instance, decides
 * on safe mode and rendering, and then starts the application run. Other code reads the stored
 * results through process_command_line and safe_mode_entry_path.
 */
#include "app/shell/entry/program_entry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/entry/process_wait.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// Write-once cells: set by the entry before the application run starts any thread.
struct EntryValues {
  // Guards command_line alone. Either the entry or the first process_command_line call fills it,
  // and later attempts change nothing, so references to it stay valid.
  std::once_flag command_line_set;
  std::vector<std::string> command_line;
  // Has no lock: run_user_interface writes it before the application run, and it must not be
  // written after that.
  std::optional<SafeModeEntryPath> entry_path;
};

EntryValues& entry_values() {
  static EntryValues values;
  return values;
}

// The kernel separates arguments with NUL bytes. "a", NUL, "--x", NUL is six bytes: the first
// argument ends at 1, the second runs from 2 to 5, and start becomes 6, which ends the loop. An
// empty argument between two NULs is kept as an empty string. If the file cannot be read, the
// result is empty.
std::vector<std::string> read_own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> command_line;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    // Text without a closing NUL still counts as the last argument.
    if (end == std::string::npos) end = raw.size();
    command_line.push_back(base::unicode::to_valid_utf8(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return command_line;
}

void set_command_line(std::vector<std::string> command_line) {
  auto& values = entry_values();
  std::call_once(values.command_line_set, [&] { values.command_line = std::move(command_line); });
}

bool any_equals(std::span<const std::string> arguments, std::string_view flag) {
  for (const auto& argument : arguments) {
    if (argument == flag) return true;
  }
  return false;
}

// Accepts one leading plus sign and then digits only: "+42" gives 42, while "++42", "-1" and "0"
// give nothing. "4294967296" passes the digit test but does not fit 32 bits, so from_chars reports
// an error.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// A flag handled elsewhere must be listed here too, or answer_command_line ends a user interface
// launch that carries it with exit code 2.
constexpr std::array kKnownFlags = {
    kVersionFlag,          kHelpFlag,         kSafeModeFlag,           kAutostartFlag,
    kRecordUninstallContextFlag, kRecordInstallCompletedFlag, kCheckWebViewFlag, kInferenceWorkerFlag,
    kRuntimePreflightFlag, kRuntimeModelPreflightFlag, kSoftwareRenderingFlag,
};
// Only the prefix is compared, so an argument with an unusable value after it is still a known
// option; the code that reads the value skips it.
constexpr std::array kKnownPrefixes = {kWaitForPidPrefix, kSafeModeEntryPrefix};

bool is_known_option(std::string_view argument) {
  if (std::ranges::find(kKnownFlags, argument) != kKnownFlags.end()) return true;
  return std::ranges::any_of(kKnownPrefixes, [&](std::string_view prefix) { return argument.starts_with(prefix); });
}

// The options of the manual page, in its words.
constexpr std::string_view kHelpText =
    "Usage: kivo-daze [kivorvc://link]\n"
    "       kivo-daze --safe-mode\n"
    "       kivo-daze --record-uninstall-startup-context\n"
    "Change your voice live for chats and games.\n"
    "\n"
    "  --safe-mode                          start in safe mode; its window is drawn by software\n"
    "                                       rendering\n"
    "  --record-uninstall-startup-context   copy the start-up stage of the last launch into the\n"
    "                                       preference store for an uninstaller, then exit\n"
    "  --version                            print the version and exit\n"
    "  --help                               print this help and exit\n"
    "\n"
    "Only one instance runs per user: a second launch brings the running window forward and hands\n"
    "over its kivorvc:// link. See kivo-daze(1).\n";

// std::exit runs the exit handlers and static destructors but does not unwind the stack, so locals
// of the callers are not destroyed. Anything that must be released has to be done before this
// call.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

int run_user_interface(std::span<const std::string> command_line, ProcessRoles& roles) {
  const auto arguments = command_line.subspan(1);
  // The wait comes before the launch history is read, so a replaced instance has normally ended by
  // the time its launches are counted.
  if (const auto pid = wait_for_pid_argument(arguments)) {
    if (roles.wait_for_previous_instance) {
      roles.wait_for_previous_instance(*pid);
    } else {
      // The result is not looked at: start-up goes on after a time-out or when the process could
      // not be opened.
      wait_for_process_end(*pid, kPreviousInstanceWaitLimit);
    }
  }
  const auto history = load_launch_history();
  const bool from_desktop_entry = started_from_desktop_entry(
      std::getenv("GIO_LAUNCHED_DESKTOP_FILE"), std::getenv("GIO_LAUNCHED_DESKTOP_FILE_PID"), ::getpid());
  const auto decision = decide_safe_mode(arguments, consecutive_failed_starts(history.launches), from_desktop_entry);
  // Stored before application_run so that safe_mode_entry_path already answers correctly inside
  // it.
  entry_values().entry_path = decision.entry_path;
  const std::vector<std::string> owned(arguments.begin(), arguments.end());
  decide_ui_rendering(decision.reason, owned);
  return roles.application_run ? roles.application_run() : kExitOk;
}

}  // namespace

std::string_view serialized(SafeModeReason reason) {
  return reason == SafeModeReason::kArgument ? "argument" : "automatic";
}

std::string_view serialized(SafeModeEntryPath path) {
  switch (path) {
    case SafeModeEntryPath::kShortcut:
      return "shortcut";
    case SafeModeEntryPath::kArgument:
      return "argument";
    case SafeModeEntryPath::kMenu:
      return "menu";
    case SafeModeEntryPath::kStartupPrompt:
      return "startup_prompt";
    case SafeModeEntryPath::kAutomatic:
      break;
  }
  return "automatic";
}

// The order of the tests is the priority. The first three flags count anywhere among the
// arguments, while the worker and preflight flags count only as the first argument; further back
// they leave the launch a user interface one. An empty command line is allowed and also means the
// user interface.
ProcessRole process_role(std::span<const std::string> command_line) {
  const auto arguments = command_line.empty() ? command_line : command_line.subspan(1);
  if (any_equals(arguments, kCheckWebViewFlag)) return ProcessRole::kCheckWebView;
  if (any_equals(arguments, kRecordInstallCompletedFlag)) return ProcessRole::kRecordInstallCompleted;
  if (any_equals(arguments, kRecordUninstallContextFlag)) return ProcessRole::kRecordUninstallContext;
  if (!arguments.empty() && arguments[0] == kInferenceWorkerFlag) {
    // The worker flag must stand alone. With anything after it the process ends with
    // kExitChildFailed and the worker callback is not called.
    return arguments.size() == 1 ? ProcessRole::kInferenceWorker : ProcessRole::kInferenceWorkerMisused;
  }
  if (!arguments.empty() && (arguments[0] == kRuntimePreflightFlag || arguments[0] == kRuntimeModelPreflightFlag)) {
    return ProcessRole::kPreflight;
  }
  return ProcessRole::kUserInterface;
}

// The first argument with a usable pid wins. With "abc" after the prefix in one argument and "42"
// in the next, the first is passed over and the result is 42.
std::optional<std::uint32_t> wait_for_pid_argument(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (!argument.starts_with(kWaitForPidPrefix)) continue;
    if (auto pid = parse_pid(std::string_view(argument).substr(kWaitForPidPrefix.size()))) return pid;
  }
  return std::nullopt;
}

// The launching variables are inherited by child processes, so the file name alone proves nothing.
// The recorded pid must be this process: with own pid 500 and a recorded "400", the variables came
// from an ancestor's launch and the answer is false.
bool started_from_desktop_entry(const char* desktop_file, const char* desktop_file_pid, std::int64_t own_pid) {
  if (desktop_file == nullptr || desktop_file_pid == nullptr) return false;
  std::string file(base::unicode::trim_white_space(desktop_file));
  // Lowers ASCII letters only, enough for the suffix test: "Kivo.DESKTOP" is accepted.
  for (char& c : file) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!file.ends_with(".desktop")) return false;
  const std::string_view pid_text(desktop_file_pid);
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole text must be the number, so "500x" does not match pid 500.
  return error == std::errc() && end == pid_text.data() + pid_text.size() && pid == own_pid;
}

SafeModeDecision decide_safe_mode(std::span<const std::string> arguments, std::size_t consecutive_failed_starts,
                                  bool from_desktop_entry) {
  SafeModeDecision decision;
  // The explicit flag is tested first, so the reason stays kArgument even after several failed
  // starts. Without the flag, an entry-path argument has no effect.
  if (any_equals(arguments, kSafeModeFlag)) {
    decision.reason = SafeModeReason::kArgument;
    decision.entry_path = from_desktop_entry ? SafeModeEntryPath::kShortcut : SafeModeEntryPath::kArgument;
    // Searches from the end, so the last recognised value wins and unknown ones are passed over:
    // "menu", "startup_prompt", "other" gives kStartupPrompt. With no recognised value, the path
    // chosen above stays.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
      if (!it->starts_with(kSafeModeEntryPrefix)) continue;
      const std::string_view value = std::string_view(*it).substr(kSafeModeEntryPrefix.size());
      if (value == "menu") {
        decision.entry_path = SafeModeEntryPath::kMenu;
        break;
      }
      if (value == "startup_prompt") {
        decision.entry_path = SafeModeEntryPath::kStartupPrompt;
        break;
      }
    }
  } else if (consecutive_failed_starts >= 2) {
    // One failed start is not enough; the second in a row turns safe mode on.
    decision.reason = SafeModeReason::kAutomatic;
    decision.entry_path = SafeModeEntryPath::kAutomatic;
  }
  return decision;
}

std::optional<SafeModeEntryPath> safe_mode_entry_path() { return entry_values().entry_path; }

std::optional<std::string> webkit_version() {
  // Loaded at run time so that an absent library gives an empty result, which the web view check
  // reports as kExitWebViewMissing.
  void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_micro_version"));
  std::optional<std::string> version;
  // All three functions are needed; parts 2, 44 and 1 give "2.44.1", and a missing symbol gives no
  // version.
  if (major != nullptr && minor != nullptr && micro != nullptr) {
    version = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
  }
  // The library stays loaded: unloading GTK-based libraries is not supported.
  return version;
}

std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string> arguments, std::string_view version) {
  // Help and version get a full pass first, so they are answered even when an unknown option
  // stands before them. If both are present, the earlier one is answered.
  for (const auto& argument : arguments) {
    if (argument == kHelpFlag) {
      return CommandLineAnswer{.exit_code = 0, .standard_output = std::string(kHelpText), .standard_error = {}};
    }
    if (argument == kVersionFlag) {
      return CommandLineAnswer{
          .exit_code = 0, .standard_output = fmt::format("kivo-daze {}\n", version), .standard_error = {}};
    }
  }
  for (const auto& argument : arguments) {
    // Empty arguments, a lone "-" and text without a leading dash, such as a link, are let
    // through. The size test comes first because front() needs a non-empty string.
    if (argument.size() < 2 || argument.front() != '-' || is_known_option(argument)) continue;
    return CommandLineAnswer{
        .exit_code = 2,
        .standard_output = {},
        .standard_error =
            fmt::format("kivo-daze: unknown option '{}'\nTry 'kivo-daze --help' for the options.\n", argument)};
  }
  return std::nullopt;
}

const std::vector<std::string>& process_command_line() {
  auto& values = entry_values();
  // Reads the kernel's copy only if the entry stored nothing; the shared once flag makes
  // concurrent first callers wait for the same result.
  std::call_once(values.command_line_set, [&] { values.command_line = read_own_command_line(); });
  return values.command_line;
}

void program_entry(ProcessRoles roles) { program_entry(read_own_command_line(), std::move(roles)); }

void program_entry(std::vector<std::string> command_line, ProcessRoles roles) {
  // Must stay first: the role callbacks below may start threads or child processes, and the
  // variable has to be gone by then.
  take_launch_trigger_variable();
  set_command_line(std::move(command_line));
  const auto& line = entry_values().command_line;
  // Each role except the user interface ends the process inside its case. end_process does not
  // return, so no case runs into the next one.
  switch (process_role(line)) {
    case ProcessRole::kCheckWebView: {
      const auto version = webkit_version();
      end_process(version && !base::unicode::trim_white_space(*version).empty() ? kExitOk : kExitWebViewMissing);
    }
    case ProcessRole::kRecordInstallCompleted:
      // A callback that was not supplied counts as a failure: the two record roles then end with
      // kExitHookFailed, the worker and preflight roles with kExitChildFailed.
      end_process(roles.record_install_completed ? roles.record_install_completed() : kExitHookFailed);
    case ProcessRole::kRecordUninstallContext:
      end_process(roles.record_uninstall_startup_context ? roles.record_uninstall_startup_context() : kExitHookFailed);
    case ProcessRole::kInferenceWorker:
      end_process(roles.inference_worker ? roles.inference_worker() : kExitChildFailed);
    case ProcessRole::kInferenceWorkerMisused:
      end_process(kExitChildFailed);
    case ProcessRole::kPreflight:
      // The preflight callback gets the whole line, program path included, because it has to tell
      // its two flags apart and read what follows.
      end_process(roles.runtime_preflight ? roles.runtime_preflight(line) : kExitChildFailed);
    case ProcessRole::kUserInterface:
      break;
  }
  const std::span<const std::string> arguments =
      line.empty() ? std::span<const std::string>() : std::span<const std::string>(line).subspan(1);
  if (const auto answer = answer_command_line(arguments, app_version())) {
    // An answer fills only one of the two texts, so the other call writes nothing.
    std::fputs(answer->standard_output.c_str(), stdout);
    std::fputs(answer->standard_error.c_str(), stderr);
    end_process(answer->exit_code);
  }
  end_process(run_user_interface(line, roles));
}

}  // namespace kivo::app
