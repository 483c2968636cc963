/*
 * Carries out the front end's window, tray and start-up commands and binds them to their names.
 * Each bind function unpacks the arguments and states of a call and passes them to a plain
 * function that takes the paths and the lifecycle directly, so the logic can run without a command
 * call. Changes of behaviour go through save_and_refresh, which writes the settings file and then
 * hands the saved result to the shared WindowLifecycle. Quick commands answer at once through
 * run_immediate; the two that wait on other work use run_task and answer through a reply object.
 */
#include "app/shell/window_lifecycle/window_commands.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "app/shell/startup_recovery/tray_labels.h"
#include "app/shell/window_lifecycle/startup_registration.h"
#include "app/shell/window_lifecycle/tray_menu.h"
#include "kivo-base/async_runtime.h"
#include "platform/tray.h"

namespace kivo::app {
namespace {

using commands::AppHandle;
using commands::Arg;
using commands::done;
using commands::Handle;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

// Saves the changed behaviour and, after the save, hands the lifecycle its copy.
base::Result<void> save_and_refresh(const platform::Paths& paths, WindowLifecycle& lifecycle,
                                    const std::function<void(WindowBehaviorConfig&)>& change) {
  // The wrapper always returns true, so a save that succeeds always carries a config. The double
  // dereference below relies on this: the first opens the result, the second the optional.
  auto saved = save_window_behavior(paths, [&change](WindowBehaviorConfig& behavior) {
    change(behavior);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  // The lifecycle receives what was loaded, changed and saved, not its old copy with the change
  // applied, so edits that other writers made to the file come along.
  lifecycle.replace_behavior(std::move(**saved));
  return {};
}

// The managed folders' autostart entry, or the process's when no folders are managed.
StartupEntryPlace entry_place(const AppHandle& handle) {
  // The place is worked out from the handle's state on each call, so status and start-up changes
  // made through the same handle look at the same entry.
  const auto* paths = handle.try_state<platform::Paths>();
  return paths != nullptr ? startup_entry_place(*paths) : startup_entry_place();
}

// Rebuilds the whole status from the current state, so a command that answers with it after a
// change shows that change.
Outcome status_of(const AppHandle& handle, const WindowLifecycle& lifecycle) {
  return Reply::text(build_window_lifecycle_status(lifecycle, entry_place(handle)).to_json());
}

}  // namespace

base::Result<void> set_window_behavior(const platform::Paths& paths, WindowLifecycle& lifecycle,
                                       WindowSetting setting, std::string_view value) {
  // Each setting accepts its own pair of words: "tray" is valid for both, "quit" only for close
  // and "taskbar" only for minimize. An unmatched word leaves the optional empty and returns
  // before any file access.
  if (setting == WindowSetting::Close) {
    std::optional<CloseAction> action;
    if (value == "tray") action = CloseAction::Tray;
    if (value == "quit") action = CloseAction::Quit;
    if (!action) return base::fail(std::string(kUnknownCloseChoice));
    return save_and_refresh(paths, lifecycle, [&](WindowBehaviorConfig& behavior) { behavior.close_action = *action; });
  }
  std::optional<MinimizeAction> action;
  if (value == "tray") action = MinimizeAction::Tray;
  if (value == "taskbar") action = MinimizeAction::Taskbar;
  if (!action) return base::fail(std::string(kUnknownMinimizeChoice));
  return save_and_refresh(paths, lifecycle, [&](WindowBehaviorConfig& behavior) { behavior.minimize_action = *action; });
}

base::Result<void> set_startup_prompt_armed(const platform::Paths& paths, WindowLifecycle& lifecycle, bool armed,
                                            const base::Clock& clock) {
  lifecycle.startup_prompt_armed.store(armed);
  // Disarming ends here and leaves a stored eligibility time alone. A launch by the desktop's
  // autostart sets the flag but never starts the eligibility period.
  if (!armed || lifecycle.launch_trigger() == LaunchTrigger::kWindowsStartup) return {};
  // Checking the copy first spares a file write on repeated arming: once the time is stored and
  // the copy refreshed, later calls return on the next line.
  const WindowBehaviorConfig copy = lifecycle.behavior_snapshot();
  if (copy.startup_mode || copy.startup_prompt.outcome || copy.startup_prompt.eligible_since_unix) return {};
  // The cast drops fractions, so a wall time of 1000.9 seconds after the epoch is stored as 1000.
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
  return save_and_refresh(paths, lifecycle, [now_unix](WindowBehaviorConfig& behavior) {
    // Another writer may have stored the first arming since this launch read the file.
    if (!behavior.startup_prompt.eligible_since_unix) behavior.startup_prompt.eligible_since_unix = now_unix;
  });
}

base::Result<void> resolve_startup_prompt(const platform::Paths& paths, WindowLifecycle& lifecycle,
                                          StartupPromptOutcome outcome) {
  // Version and outcome are set in the same change, so the file never holds the answer without its
  // version.
  auto saved = save_and_refresh(paths, lifecycle, [outcome](WindowBehaviorConfig& behavior) {
    behavior.startup_prompt.version = 1;
    behavior.startup_prompt.outcome = outcome;
  });
  if (!saved) return saved;
  // The due flag was computed when the lifecycle was built and doesn't follow the config, so it
  // has to be cleared by hand. Both flags change only after the save; on a failed save the prompt
  // stays due.
  lifecycle.prompt_due_on_launch.store(false);
  lifecycle.close_prompt_handled.store(true);
  return {};
}

base::Result<void> set_tray_labels(const platform::Paths& paths, const TrayLabelSetter& set_label,
                                   std::string_view open, std::string_view settings, std::string_view quit) {
  TrayLabels labels;
  // Entry i here and entry i of the slots below must mean the same item, because the loops join
  // them by index alone. A new label needs a place in both arrays.
  const std::array<std::pair<std::string_view, std::string_view>, 3> sent{
      {{kTrayOpenId, open}, {kTraySettingsId, settings}, {kTrayQuitId, quit}}};
  const std::array<std::string*, 3> slots{&labels.open, &labels.settings, &labels.quit};
  // All three labels are checked before the first one reaches the tray, so an invalid third label
  // leaves the menu untouched. From here on the slots hold the validated text, and the raw text is
  // not used again.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto valid = validate_tray_label(sent[i].second);
    if (!valid) return base::fail(std::move(valid.error()));
    *slots[i] = std::move(*valid);
  }
  // Without a tray the labels are still stored below. The setter receives a copy of each label,
  // since the originals are needed for the comparison and the save.
  if (set_label) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (auto relabelled = set_label(sent[i].first, *slots[i]); !relabelled) return relabelled;
    }
  }
  // Loading, comparing and saving under one hold of the lock: the same labels write nothing.
  auto saved = save_window_behavior(paths, [&labels](WindowBehaviorConfig& behavior) {
    // Returning false makes save_window_behavior skip the write and return an empty optional,
    // which still counts as success.
    if (behavior.tray_labels == labels) return false;
    behavior.tray_labels = labels;
    return true;
  });
  // Only the error matters here. save_and_refresh wouldn't fit, because it opens the optional,
  // which is empty when the labels were unchanged.
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void bind_get_window_lifecycle_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_window_lifecycle_status", context, std::move(call),
      [](const AppHandle& handle) -> Outcome {
        // The lifecycle is looked up by hand instead of being declared as a State argument, so
        // that a call made before it exists gets the "starting" answer chosen here.
        const auto* lifecycle = handle.try_state<WindowLifecycle>();
        if (lifecycle == nullptr) return commands::fail(kWindowLifecycleStarting);
        return status_of(handle, *lifecycle);
      },
      Handle{});
}

// Moves the autostart work to a blocking job and answers from the job's completion callback. The
// paths and the entry place are copied into the job, but the lifecycle is captured by reference
// and must outlive it.
void bind_set_startup_mode(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "set_startup_mode", context, std::move(call),
      [](TaskReply reply, const AppHandle& handle, platform::Paths& paths, WindowLifecycle& lifecycle,
         StartupMode mode) {
        // The handle lives only as long as this task's first step; the job keeps copies.
        reply.runtime().spawn_blocking(
            [paths, place = entry_place(handle), &lifecycle, mode] {
              return apply_startup_mode(paths, place, lifecycle, mode);
            },
            [reply](std::expected<std::expected<StartupModeApplied, std::string>, base::JobEnded> applied) {
              // Two layers of failure are opened in turn. The outer one means the job ended
              // without a result and gets the fixed text; the inner one is apply_startup_mode's
              // own error, passed on as it is. Each path replies once.
              if (!applied) return reply(commands::fail(kStartupChoiceNotSaved));
              if (!*applied) return reply(commands::fail(applied->error()));
              reply(Reply::text((*applied)->to_json()));
            });
      },
      Handle{}, State<platform::Paths>{"app"}, State<WindowLifecycle>{"lifecycle"}, Arg<StartupMode>{"mode"});
}

void bind_set_window_behavior(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_window_behavior", context, std::move(call),
      [](const AppHandle& handle, platform::Paths& paths, WindowLifecycle& lifecycle, WindowSetting setting,
         const std::string& value) -> Outcome {
        // A failed change answers with its error text alone. Only a successful one goes on to
        // build the new status, which by then reads the refreshed copy.
        if (auto changed = set_window_behavior(paths, lifecycle, setting, value); !changed) {
          return commands::fail(changed.error().text());
        }
        return status_of(handle, lifecycle);
      },
      Handle{}, State<platform::Paths>{"app"}, State<WindowLifecycle>{"lifecycle"}, Arg<WindowSetting>{"setting"},
      Arg<std::string>{"value"});
}

void bind_set_startup_prompt_armed(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_startup_prompt_armed", context, std::move(call),
      [](platform::Paths& paths, WindowLifecycle& lifecycle, bool armed) -> Outcome {
        // The real clock enters only here; the function itself takes any clock, so the stored time
        // can be controlled by its caller.
        return done(set_startup_prompt_armed(paths, lifecycle, armed, base::real_clock()));
      },
      State<platform::Paths>{"app"}, State<WindowLifecycle>{"lifecycle"}, Arg<bool>{"armed"});
}

void bind_resolve_startup_prompt(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "resolve_startup_prompt", context, std::move(call),
      [](platform::Paths& paths, WindowLifecycle& lifecycle, StartupPromptOutcome outcome) -> Outcome {
        return done(resolve_startup_prompt(paths, lifecycle, outcome));
      },
      State<platform::Paths>{"app"}, State<WindowLifecycle>{"lifecycle"}, Arg<StartupPromptOutcome>{"outcome"});
}

// Runs as a task because finish_window_close waits for the main loop to finish the close. Waiting
// like that from an immediate command would hold up its caller.
void bind_finish_window_close(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "finish_window_close", context, std::move(call),
      [](TaskReply reply, const AppHandle& handle, WindowLifecycle& lifecycle) {
        // Set here as well as in finish_window_close, so the flag is also recorded when there is
        // no application.
        lifecycle.close_prompt_handled.store(true);
        // Without an application (a registry of states alone) there is no window to close.
        if (auto* app = handle.app(); app != nullptr) return reply(done(finish_window_close(*app)));
        reply(Reply());
      },
      Handle{}, State<WindowLifecycle>{"lifecycle"});
}

void bind_take_pending_window_request(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "take_pending_window_request", context, std::move(call),
      [](const AppHandle& handle) -> Outcome {
        // Passes the lookup result on even when it is null, unlike the commands that declare the
        // lifecycle as a State. No pending request gives an empty reply, not an error.
        auto request = take_pending_window_request(handle.try_state<WindowLifecycle>());
        if (!request) return Reply();
        return Reply(base::json::Value(std::move(*request)));
      },
      Handle{});
}

void bind_open_windows_startup_settings(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "open_windows_startup_settings", context, std::move(call),
      [](const AppHandle&) -> Outcome { return commands::fail(kStartupSettingsUnavailable); }, Handle{});
}

void bind_set_tray_labels(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_tray_labels", context, std::move(call),
      [](const AppHandle& handle, platform::Paths& paths, const std::string& open, const std::string& settings,
         const std::string& quit) -> Outcome {
        // Stays empty when no tray is registered, which set_tray_labels takes as "store only". The
        // lambda keeps a bare pointer to the tray; it is used only during this call.
        TrayLabelSetter set_label;
        if (auto* tray = handle.try_state<platform::tray::Tray>(); tray != nullptr) {
          set_label = [tray](std::string_view id, std::string label) { return tray->set_label(id, std::move(label)); };
        }
        return done(set_tray_labels(paths, set_label, open, settings, quit));
      },
      Handle{}, State<platform::Paths>{"app"}, Arg<std::string>{"open"}, Arg<std::string>{"settings"},
      Arg<std::string>{"quit"});
}

// Each name is repeated inside its bind function, so a rename has to touch both places.
void register_window_lifecycle_commands(commands::CommandRegistry& registry) {
  registry.bind("get_window_lifecycle_status", &bind_get_window_lifecycle_status);
  registry.bind("set_startup_mode", &bind_set_startup_mode);
  registry.bind("set_window_behavior", &bind_set_window_behavior);
  registry.bind("set_startup_prompt_armed", &bind_set_startup_prompt_armed);
  registry.bind("resolve_startup_prompt", &bind_resolve_startup_prompt);
  registry.bind("finish_window_close", &bind_finish_window_close);
  registry.bind("take_pending_window_request", &bind_take_pending_window_request);
  registry.bind("open_windows_startup_settings", &bind_open_windows_startup_settings);
  registry.bind("set_tray_labels", &bind_set_tray_labels);
}

}  // namespace kivo::app
