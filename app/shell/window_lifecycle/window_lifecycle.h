#pragma once
// The one managed object that holds, for the whole run of the interface process, what the
// program knows about its window, tray icon and start-up behaviour: a copy of the window-behaviour
// settings, whether a tray icon exists, how this launch was started, the flags of the close, quit
// and start-up-prompt flows, and three locks.
//
//   auto lifecycle = std::make_shared<kivo::app::WindowLifecycle>(config.ui.window_behavior, launch_trigger());
//   app.manage(lifecycle);                                      // the setup sequence, once
//   auto status = kivo::app::build_window_lifecycle_status(*app.try_state<WindowLifecycle>());
//
// Thread-safe. Lock order: startup_mode_lock, then the settings-file lock, then the behaviour
// lock; the behaviour lock is held only to copy or replace `behavior`, never while another lock is
// taken. main_window_lock is held by ensure_main_window for its whole run.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/config/ui_config.h"
#include "app/shell/entry/launch_trigger.h"
#include "kivo-base/error.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {

// The error of the lookups made before the setup sequence registered the state.
inline constexpr std::string_view kWindowLifecycleStarting = "Window settings are still starting.";

class WindowLifecycle {
 public:
  WindowLifecycle(WindowBehaviorConfig behavior, LaunchTrigger launch_trigger);

  WindowBehaviorConfig behavior_snapshot() const;
  void replace_behavior(WindowBehaviorConfig behavior);
  LaunchTrigger launch_trigger() const { return launch_trigger_; }

  std::atomic<bool> tray_available{false};
  std::atomic<bool> startup_prompt_armed{false};
  std::atomic<bool> close_prompt_handled{false};
  std::atomic<bool> prompt_due_on_launch{false};
  std::atomic<bool> quit_requested{false};
  std::atomic<bool> pending_settings_request{false};
  std::mutex main_window_lock;
  std::mutex startup_mode_lock;

 private:
  mutable std::mutex behavior_lock_;
  WindowBehaviorConfig behavior_;
  LaunchTrigger launch_trigger_;
};

// True only when the prompt is eligible (eligible_since_unix set), no mode and no outcome are
// saved, and Windows' start-up (the desktop's autostart) did not start this launch.
bool prompt_due_at_launch(const WindowBehaviorConfig& behavior, LaunchTrigger trigger);

struct StartupRegistrationStatus {
  bool supported = true;
  bool registered = false;
  bool points_to_this_app = false;
  bool disabled_by_windows = false;
  friend bool operator==(const StartupRegistrationStatus&, const StartupRegistrationStatus&) = default;
};

struct WindowLifecycleStatus {
  LaunchTrigger launch_trigger = LaunchTrigger::kUnknown;
  bool audio_deferred = false;
  bool tray_available = false;
  CloseAction close_action = CloseAction::Quit;
  MinimizeAction minimize_action = MinimizeAction::Taskbar;
  std::optional<StartupMode> startup_mode;
  StartupRegistrationStatus registration;
  std::optional<std::string> registration_error;
  bool prompt_resolved = false;
  bool prompt_due_on_launch = false;

  // The camelCase object with its keys in their fixed order, compact.
  void write(base::json::TextWriter& out) const;
  std::string to_json() const;
};

struct StartupEntryPlace;

WindowLifecycleStatus build_window_lifecycle_status(const WindowLifecycle& lifecycle);
// The same with the start-up entry read at `place`.
WindowLifecycleStatus build_window_lifecycle_status(const WindowLifecycle& lifecycle, const StartupEntryPlace& place);

// The settings read-modify-write of the window behaviour: under the settings-file lock, loads
// config.json (defaults when it is missing), lets `change` edit its `window_behavior` and, when
// `change` returns true, saves the whole document. Returns what was saved, none when `change`
// asked for no write, or the save's error (the file then stays as it was). Replacing the
// lifecycle's copy is the caller's step, after the lock is released, and only after a save.
base::Result<std::optional<WindowBehaviorConfig>> save_window_behavior(
    const platform::Paths& paths, const std::function<bool(WindowBehaviorConfig&)>& change);

// The registered state, or none before the setup sequence registered it.
WindowLifecycle* find_window_lifecycle(const platform::shell::App& app);

// Sets close_prompt_handled and asks the main window to close (through its close handler); the
// shell's error when the request cannot be delivered. No window: nothing more. Any thread but the
// main thread (it waits for the main loop).
base::Result<void> finish_window_close(platform::shell::App& app);

}  // namespace kivo::app
