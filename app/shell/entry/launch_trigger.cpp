/*
 * Works out why the program was started and whether audio should wait, from the command line, one
 * environment variable and the launch mode. The variable is taken once into a process-wide cell;
 * launch_trigger later combines it with the other two, keeps the answer and publishes it in an
 * atomic. launch_trigger_or_unknown reads only that atomic, so it never starts the computation.
 */
#include "app/shell/entry/launch_trigger.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/shell/entry/program_entry.h"

namespace kivo::app {
namespace {

struct TriggerVariable {
  std::once_flag taken;
  std::optional<std::string> value;
};

TriggerVariable& trigger_variable() {
  static TriggerVariable variable;
  return variable;
}

// Holds -1 until launch_trigger has run; the enumerators start at 0, so a negative value cannot be
// a real trigger.
std::atomic<int> g_stored{-1};

}  // namespace

std::string_view serialized(LaunchTrigger trigger) {
  switch (trigger) {
    case LaunchTrigger::kManual:
      return "manual";
    case LaunchTrigger::kWindowsStartup:
      return "windows_startup";
    case LaunchTrigger::kDeepLink:
      return "deep_link";
    case LaunchTrigger::kRestart:
      return "restart";
    case LaunchTrigger::kUnknown:
      break;
  }
  return "unknown";
}

LaunchTrigger classify_launch_arguments(std::span<const std::string> command_line, bool restart) {
  if (restart) return LaunchTrigger::kRestart;
  if (command_line.size() <= 1) return LaunchTrigger::kManual;
  const auto arguments = command_line.subspan(1);
  for (const auto& argument : arguments) {
    if (argument.size() > 9 && argument.starts_with(kDeepLinkPrefix)) return LaunchTrigger::kDeepLink;
  }
  for (const auto& argument : arguments) {
    if (argument == kAutostartFlag) return LaunchTrigger::kWindowsStartup;
  }
  return LaunchTrigger::kManual;
}

void take_launch_trigger_variable() {
  auto& variable = trigger_variable();
  std::call_once(variable.taken, [&] {
    const std::string name(kLaunchTriggerVariable);
    if (const char* value = std::getenv(name.c_str())) variable.value = value;
    ::unsetenv(name.c_str());
  });
}

ComputedLaunchTrigger compute_launch_trigger(std::span<const std::string> command_line,
                                             const std::optional<std::string>& trigger_variable,
                                             const LaunchMode& mode) {
  // An absent variable compares unequal to "restart". A launch made for automatic rendering
  // recovery counts as a restart even without the variable, and then outranks links and flags.
  const bool restart = trigger_variable == "restart" || mode.rendering_reason == UiRenderingReason::kAutomaticRecovery;
  ComputedLaunchTrigger computed;
  computed.trigger = classify_launch_arguments(command_line, restart);
  // Any safe mode reason defers audio, whatever the trigger; without one, only an autostart launch
  // does.
  computed.audio_deferred = computed.trigger == LaunchTrigger::kWindowsStartup || mode.safe_mode_reason.has_value();
  return computed;
}

LaunchTrigger compute_launch_trigger() {
  // Normally the entry took it already; this keeps the variable from leaking to children when it
  // did not (a caller outside the program's entry).
  take_launch_trigger_variable();
  const auto computed = compute_launch_trigger(process_command_line(), trigger_variable().value, launch_mode());
  set_launch_audio_deferred(computed.audio_deferred);
  return computed.trigger;
}

LaunchTrigger launch_trigger() {
  // The static's initializer runs once and concurrent first callers wait for it, so the deferred
  // flag is set once here and a later call cannot set it again after it was cleared.
  static const LaunchTrigger trigger = [] {
    const LaunchTrigger computed = compute_launch_trigger();
    g_stored.store(static_cast<int>(computed), std::memory_order_release);
    return computed;
  }();
  return trigger;
}

LaunchTrigger launch_trigger_or_unknown() {
  const int stored = g_stored.load(std::memory_order_acquire);
  return stored < 0 ? LaunchTrigger::kUnknown : static_cast<LaunchTrigger>(stored);
}


}  // namespace kivo::app
