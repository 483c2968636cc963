/*
 * Holds the running program's copy of the window behaviour, reports it to the front end as JSON,
 * and saves changes of it to the settings file. The copy sits behind a lock and is handed out and
 * replaced whole, while single flags are atomics read without that lock. save_window_behavior
 * works on the file alone and returns what it saved; the caller passes this to replace_behavior to
 * bring the copy up to date. finish_window_close marks the close prompt as handled before it asks
 * the main loop to close the window.
 */
#include "app/shell/window_lifecycle/window_lifecycle.h"

#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/startup_registration.h"
#include "platform/webview.h"

namespace kivo::app {
namespace {

std::string_view close_text(CloseAction action) { return action == CloseAction::Tray ? "tray" : "quit"; }
std::string_view minimize_text(MinimizeAction action) { return action == MinimizeAction::Tray ? "tray" : "taskbar"; }
// Any mode other than Tray and Window reads as "off"; a new mode needs its own branch here.
std::string_view startup_mode_text(StartupMode mode) {
  return mode == StartupMode::Tray ? "tray" : mode == StartupMode::Window ? "window" : "off";
}

}  // namespace

WindowLifecycle::WindowLifecycle(WindowBehaviorConfig behavior, LaunchTrigger launch_trigger)
    : behavior_(std::move(behavior)), launch_trigger_(launch_trigger) {
  // Reads the members, not the parameter, whose contents have been moved away by now. No lock is
  // needed while the object is still being built.
  prompt_due_on_launch.store(prompt_due_at_launch(behavior_, launch_trigger_));
}

WindowBehaviorConfig WindowLifecycle::behavior_snapshot() const {
  // The caller gets its own copy, so the lock is released before the values are used and several
  // fields read from one snapshot belong together.
  std::lock_guard guard(behavior_lock_);
  return behavior_;
}

void WindowLifecycle::replace_behavior(WindowBehaviorConfig behavior) {
  std::lock_guard guard(behavior_lock_);
  behavior_ = std::move(behavior);
}

// The eligibility time must already be in the config the launch started with. So a first launch
// that arms the prompt isn't due itself; the next ordinary launch is, as long as no mode or answer
// has been stored, while an autostart launch never is.
bool prompt_due_at_launch(const WindowBehaviorConfig& behavior, LaunchTrigger trigger) {
  return behavior.startup_prompt.eligible_since_unix.has_value() && !behavior.startup_mode &&
         !behavior.startup_prompt.outcome && trigger != LaunchTrigger::kWindowsStartup;
}

void WindowLifecycleStatus::write(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("launchTrigger");
  out.string(serialized(launch_trigger));
  out.key("audioDeferred");
  out.boolean(audio_deferred);
  out.key("trayAvailable");
  out.boolean(tray_available);
  out.key("closeAction");
  out.string(close_text(close_action));
  out.key("minimizeAction");
  out.string(minimize_text(minimize_action));
  // Optional values are written as null, not left out, so the object has the same keys every time.
  out.key("startupMode");
  if (startup_mode) {
    out.string(startup_mode_text(*startup_mode));
  } else {
    out.null();
  }
  out.key("registration");
  out.begin_object();
  out.key("supported");
  out.boolean(registration.supported);
  out.key("unsupportedReason");
  out.null();
  out.key("registered");
  out.boolean(registration.registered);
  out.key("pointsToThisApp");
  out.boolean(registration.points_to_this_app);
  out.key("disabledByWindows");
  out.boolean(registration.disabled_by_windows);
  out.end_object();
  out.key("registrationError");
  if (registration_error) {
    out.string(*registration_error);
  } else {
    out.null();
  }
  out.key("promptResolved");
  out.boolean(prompt_resolved);
  out.key("promptDueOnLaunch");
  out.boolean(prompt_due_on_launch);
  out.end_object();
}

std::string WindowLifecycleStatus::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  write(out);
  return out.take();
}

WindowLifecycleStatus build_window_lifecycle_status(const WindowLifecycle& lifecycle) {
  return build_window_lifecycle_status(lifecycle, startup_entry_place());
}

WindowLifecycleStatus build_window_lifecycle_status(const WindowLifecycle& lifecycle, const StartupEntryPlace& place) {
  // One snapshot serves all the behaviour fields below, so a replacement made meanwhile can't mix
  // old and new values in one status.
  const WindowBehaviorConfig behavior = lifecycle.behavior_snapshot();
  WindowLifecycleStatus status;
  status.launch_trigger = lifecycle.launch_trigger();
  status.audio_deferred = launch_audio_deferred();
  status.tray_available = lifecycle.tray_available.load();
  status.close_action = behavior.close_action;
  status.minimize_action = behavior.minimize_action;
  status.startup_mode = behavior.startup_mode;
  // A failed read doesn't fail the status: the registration keeps its default values and the error
  // text travels beside it.
  if (auto registration = read_startup_registration(place)) {
    status.registration = *registration;
  } else {
    status.registration_error = registration.error();
  }
  status.prompt_resolved = behavior.startup_prompt.outcome.has_value();
  status.prompt_due_on_launch = lifecycle.prompt_due_on_launch.load();
  return status;
}

base::Result<std::optional<WindowBehaviorConfig>> save_window_behavior(
    const platform::Paths& paths, const std::function<bool(WindowBehaviorConfig&)>& change) {
  // Held from load to save. Otherwise two writers could load the same file, and the later save
  // would drop the earlier change. The callback runs under this lock too, so it should stay short.
  std::lock_guard guard(config_file_lock());
  const auto path = config_path(paths);
  AppConfig config = AppConfig::load_from(path);
  // An empty optional tells the caller that the change was declined and nothing was written; a
  // failed save comes back as an error instead.
  if (!change(config.ui.window_behavior)) return std::optional<WindowBehaviorConfig>();
  if (auto written = config.save_to(path); !written) return std::unexpected(written.error());
  return std::optional<WindowBehaviorConfig>(config.ui.window_behavior);
}

WindowLifecycle* find_window_lifecycle(const platform::shell::App& app) { return app.try_state<WindowLifecycle>(); }

base::Result<void> finish_window_close(platform::shell::App& app) {
  // Set before the close is requested, so code that runs during the close already sees the prompt
  // as handled.
  if (auto* lifecycle = find_window_lifecycle(app)) lifecycle->close_prompt_handled.store(true);
  // Waiting until the work is done keeps the captured application reference valid for the lambda.
  // A window that is already gone is skipped, and the result is still success.
  platform::webview::run_on_main(
      [&app] {
        if (auto* window = get_main_window(app)) window->close();
      },
      platform::webview::MainWait::kUntilDone);
  return {};
}

}  // namespace kivo::app
