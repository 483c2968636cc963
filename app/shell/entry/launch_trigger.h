#pragma once
// What started this launch of the user interface: the user, the desktop's autostart entry, a
// deep link, or the program relaunching itself; and whether its audio start waits.
//
//   kivo::app::take_launch_trigger_variable();         // the entry, before any thread exists
//   ...
//   auto trigger = kivo::app::launch_trigger();       // the application run asks first
//   if (kivo::app::launch_audio_deferred()) ...       // the live voice clears it when audio starts
//
// KIVO_LAUNCH_TRIGGER ("restart", written by the relaunch) is read and removed from the
// environment by the entry, on its thread before any other thread exists, because glibc's
// unsetenv races other threads' getenv; children and later relaunches never inherit it.
//
// Thread-safe: the trigger is computed once (concurrent first callers see the same value);
// launch_audio_deferred is one atomic flag.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/logging/launch_mode.h"

namespace kivo::app {

enum class LaunchTrigger : std::uint8_t { kManual, kWindowsStartup, kDeepLink, kRestart, kUnknown };
std::string_view serialized(LaunchTrigger trigger);  // "manual", "windows_startup", ...

inline constexpr std::string_view kDeepLinkPrefix = "kivorvc://";
inline constexpr std::string_view kAutostartFlag = "--autostart";

// The trigger a command line (program path first) shows; pure.
LaunchTrigger classify_launch_arguments(std::span<const std::string> command_line, bool restart);

// Reads KIVO_LAUNCH_TRIGGER, keeps its value for compute_launch_trigger and removes it from the
// environment. Only the first call reads; call before any thread starts.
void take_launch_trigger_variable();

struct ComputedLaunchTrigger {
  LaunchTrigger trigger = LaunchTrigger::kManual;
  bool audio_deferred = false;
};
// The rule itself; pure.
ComputedLaunchTrigger compute_launch_trigger(std::span<const std::string> command_line,
                                             const std::optional<std::string>& trigger_variable,
                                             const LaunchMode& mode);
// From the process command line, the variable the entry took and the stored launch mode; sets
// launch_audio_deferred.
LaunchTrigger compute_launch_trigger();

// This process's trigger, computed on the first call.
LaunchTrigger launch_trigger();
// The stored trigger, or kUnknown before it is computed.
LaunchTrigger launch_trigger_or_unknown();

// launch_audio_deferred and clear_launch_audio_deferred live with the launch mode
// (logging/launch_mode.h).

}  // namespace kivo::app
