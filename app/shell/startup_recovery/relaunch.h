#pragma once
// Starting the program again in another way (safe mode, software rendering, without safe mode,
// or simply anew) and ending this process.
//
//   if (auto started = kivo::app::relaunch_application(RelaunchMode::kNormal); !started) show(started.error());
//   kivo::app::handle_boot_failure_choice(RelaunchMode::kSafeModeStartupPrompt);  // ends the process on success
//
// The new instance is /proc/self/exe, started with posix_spawn in a session of its own, with no
// descriptor of this process but standard input, output and error (an inherited single-instance
// lock would make it a second instance), default signal handling, and this process's environment
// as relaunches see it (the locked copy of the rendering variables in place of the process's own)
// changed as the mode says. It waits for this process to end (--kivo-wait-for-pid=) and learns
// from KIVO_LAUNCH_TRIGGER=restart how it was started.
//
// Any thread. relaunch_application reads the environment and changes nothing in this process.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/logging/launch_mode.h"

namespace kivo::app {

enum class RelaunchMode : std::uint8_t {
  kSafeModeMenu,            // adds --safe-mode --safe-mode-entry=menu; rendering reset
  kSafeModeStartupPrompt,   // adds --safe-mode --safe-mode-entry=startup_prompt; rendering reset
  kSoftwareRenderingRetry,  // adds nothing; rendering variables passed on as they are
  kNormal,                  // drops the safe-mode arguments; rendering reset
  kRestart,                 // adds nothing; rendering reset
};

// The new instance's arguments after the program path; pure.
std::vector<std::string> relaunch_arguments(RelaunchMode mode, std::span<const std::string> current,
                                            std::uint32_t current_pid);

// The new instance's environment ("NAME=value" entries) from this process's; pure. "Reset"
// removes the recovery variable and the software switch from the browser arguments, unless the
// switch came from outside (`external_disable_gpu`).
std::vector<std::string> relaunch_environment_for(RelaunchMode mode, std::vector<std::string> environment,
                                                  const LaunchMode& launch);

// Starts `program` detached in a new session with `argv0`, then `arguments`, and exactly
// `environment`, every descriptor above standard error closed in the child. Returns the child's
// pid (the caller's child, to reap or to leave behind as it ends), or the system's error text.
std::expected<int, std::string> spawn_detached(const std::string& program, const std::string& argv0,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment);

// Starts the new instance and returns without waiting for it. Error: the system text when the
// executable cannot be found, "Kivo could not start again: <system text>" when it cannot start.
std::expected<void, std::string> relaunch_application(RelaunchMode mode);

// Flushes crash reports, relaunches, and on success ends the process with 0. Returns only when
// the relaunch failed, after logging its text as a warning.
void handle_boot_failure_choice(RelaunchMode mode);

// Flushes crash reports and ends the process with 1.
[[noreturn]] void exit_after_failure();

}  // namespace kivo::app
