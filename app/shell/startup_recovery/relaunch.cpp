/*
 * Starts a second instance of the running program and ends this one. relaunch_application derives
 * arguments and environment from those of this process with two pure functions and passes them to
 * spawn_detached. handle_boot_failure_choice and exit_after_failure wrap this with the
 * crash-report flush and the process end. The old pid goes into the new arguments, so the new
 * instance can wait until this process has gone.
 */
#include "app/shell/startup_recovery/relaunch.h"

#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "app/base/logging/process_end.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/startup_recovery/main_window_failure.h"
#include "kivo-base/log.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

constexpr std::string_view kLogTarget = "app.startup_recovery";
constexpr std::string_view kSafeModeEntryMenu = "menu";
constexpr std::string_view kSafeModeEntryStartupPrompt = "startup_prompt";

bool is_safe_mode(RelaunchMode mode) {
  return mode == RelaunchMode::kSafeModeMenu || mode == RelaunchMode::kSafeModeStartupPrompt;
}

// The '=' has to follow the name directly, so "PATH" matches "PATH=/bin" and "PATH=" but not
// "PATH_X=1". The size test comes first to keep the index in range.
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Removes every entry of that name before adding one, so duplicates cannot leave an old value
// behind. An empty optional only removes.
void set_entry(std::vector<std::string>& environment, std::string_view name, const std::optional<std::string>& value) {
  std::erase_if(environment, [name](const std::string& entry) { return names(entry, name); });
  if (value) environment.push_back(fmt::format("{}={}", name, *value));
}

// The first match wins, and "NAME=" gives an empty string, which differs from nullopt for a
// missing name. The value is a copy, so callers may change the environment afterwards.
std::optional<std::string> entry_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (names(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Frees the C arrays posix_spawn takes.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The pointers lead into the given strings, so that vector must outlive the result and stay
// unchanged until the spawn is done. The closing null pointer marks the end of the array for
// posix_spawn; the const_cast only fits its signature, as it does not write to the texts.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Filters the current arguments, then appends the mode's own. For kRestart with pid 20,
// "--safe-mode --kivo-wait-for-pid=10" becomes "--safe-mode --kivo-wait-for-pid=20".
std::vector<std::string> relaunch_arguments(RelaunchMode mode, std::span<const std::string> current,
                                            std::uint32_t current_pid) {
  std::vector<std::string> added{fmt::format("{}{}", kWaitForPidPrefix, current_pid)};
  if (is_safe_mode(mode)) {
    added.emplace_back(kSafeModeFlag);
    added.push_back(
        fmt::format("{}{}", kSafeModeEntryPrefix,
                    mode == RelaunchMode::kSafeModeMenu ? kSafeModeEntryMenu : kSafeModeEntryStartupPrompt));
  }
  // Only kNormal leaves safe mode; a restart or a software-rendering retry keeps the flag and its
  // entry argument.
  const bool keep_safe = mode != RelaunchMode::kNormal;
  const bool adds_entry =
      std::ranges::any_of(added, [](const std::string& a) { return a.starts_with(kSafeModeEntryPrefix); });
  std::vector<std::string> out;
  for (const auto& argument : current) {
    // An old pid must not survive, or the new instance would be told to wait for the wrong
    // process. The software flag is dropped in every mode, the retry included, which passes its
    // rendering choice on through the environment.
    if (argument.starts_with(kWaitForPidPrefix) || argument == kSoftwareRenderingFlag) continue;
    if (!keep_safe && argument == kSafeModeFlag) continue;
    // An old entry gives way to the one being added, so that at most the new reason is passed on.
    if (argument.starts_with(kSafeModeEntryPrefix) && (!keep_safe || adds_entry)) continue;
    out.push_back(argument);
  }
  for (auto& argument : added) {
    // Prevents a second --safe-mode when the current instance already runs with it.
    if (std::ranges::find(out, argument) == out.end()) out.push_back(std::move(argument));
  }
  return out;
}

std::vector<std::string> relaunch_environment_for(RelaunchMode mode, std::vector<std::string> environment,
                                                  const LaunchMode& launch) {
  // An outside request to disable the GPU skips the whole reset, so the recovery variable stays
  // too.
  if (mode != RelaunchMode::kSoftwareRenderingRetry && !launch.external_disable_gpu) {
    set_entry(environment, kRecoveryVariable, std::nullopt);
    set_entry(environment, kBrowserArgumentsVariable,
              strip_disable_gpu_argument(entry_value(environment, kBrowserArgumentsVariable)));
  }
  // Set in every mode, replacing the trigger this process may itself have been started with.
  set_entry(environment, kLaunchTriggerVariable, "restart");
  return environment;
}

std::expected<int, std::string> spawn_detached(const std::string& program, const std::string& argv0,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment) {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // argv must not change from here on, because c_argv points into its strings.
  auto c_argv = c_strings(argv);
  auto c_environment = c_strings(environment);
  SpawnActions spawn;
  // A new session: the new instance outlives this one and its terminal's signals.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A child inherits the signal mask of the calling thread, and ignored signals stay ignored
  // across exec. The empty mask and the full default set undo both; the flags set below are what
  // puts them into effect.
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes, flags);
  // Nothing of this process but the standard streams reaches the new instance.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  pid_t child = -1;
  const int failed =
      ::posix_spawn(&child, program.c_str(), &spawn.actions, &spawn.attributes, c_argv.data(), c_environment.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return std::unexpected(platform::system_error_text(failed));
  return static_cast<int>(child);
}

std::expected<void, std::string> relaunch_application(RelaunchMode mode) {
  std::error_code error;
  // The resolved path only serves as argv[0]; the program is started through the link itself.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(platform::system_error_text(error.value()));
  const auto& command_line = process_command_line();
  std::span<const std::string> current(command_line);
  // Drops the program path. The test is needed because subspan(1) on an empty span is undefined.
  if (!current.empty()) current = current.subspan(1);
  const auto arguments = relaunch_arguments(mode, current, static_cast<std::uint32_t>(::getpid()));
  const auto environment = relaunch_environment_for(mode, relaunch_environment(), launch_mode());
  // /proc/self/exe is this very program even when its file was replaced or removed meanwhile.
  auto started = spawn_detached("/proc/self/exe", executable.string(), arguments, environment);
  if (!started) return std::unexpected("Kivo could not start again: " + started.error());
  return {};
}

void handle_boot_failure_choice(RelaunchMode mode) {
  // Flushed before the relaunch, since a successful one ends this process at once and queued
  // reports would have no more time to leave.
  flush_startup_crash_reports();
  auto started = relaunch_application(mode);
  if (started) end_process(0);
  // Reached only after a failed relaunch; the caller then decides whether to go on or to exit.
  base::logger(kLogTarget)->warn("{}", started.error());
}

void exit_after_failure() {
  flush_startup_crash_reports();
  end_process(1);
}

}  // namespace kivo::app
