#pragma once
// The last set-up step: the window lifecycle state, the tray icon with its menu, one summary line
// about the launch, then either a quiet start in the tray (a start by the desktop's autostart when
// the user did not ask for the window and a tray exists) or the main window. A launch that shows
// the window whatever the tray does opens it before the tray is built, so that its page loads
// meanwhile.
//
//   kivo::app::open_window_lifecycle_and_tray(app);      // run_setup_sequence, main thread
//
// The tray and the window are injectable (FirstWindowSeams); the decisions are pure functions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/config/ui_config.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/window_lifecycle/tray_menu.h"
#include "kivo-base/error.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr std::string_view kTrayUnavailableWarning =
    "[tray] Tray icon unavailable; Kivo will keep its window visible: ";

// Whether the launch stays in the tray: started by the desktop's autostart, the tray exists, and
// the saved start-up mode is not "window".
bool starts_in_tray(LaunchTrigger trigger, bool tray_available, std::optional<StartupMode> mode);

// "[window] Launch trigger=<trigger> startup_mode=<mode or none> tray=<bool> audio_deferred=<bool>".
std::string launch_summary_line(LaunchTrigger trigger, std::optional<StartupMode> mode, bool tray_available,
                                bool audio_deferred);

struct FirstWindowSeams {
  // Builds the tray with these lines; the shell's error text on failure.
  std::function<base::Result<void>(const std::vector<TrayMenuLine>&)> build_tray;
  // Opens the main window unarmed and handles its failure.
  std::function<void()> open_window;
  std::optional<LaunchTrigger> launch_trigger;  // none: the process's (unknown when undecided)
  std::optional<bool> audio_deferred;           // none: the process's
};
// The application's own tray (kept as a managed state) and window.
FirstWindowSeams first_window_seams(platform::shell::App& app);

void open_window_lifecycle_and_tray(platform::shell::App& app);
void open_window_lifecycle_and_tray(platform::shell::App& app, const FirstWindowSeams& seams);

class WindowLifecycle;
// The step after the lifecycle state is registered: the tray, `tray_available`, the summary line,
// then the tray start (stage "tray_ready", outcome tray_ready) or the window; the window comes
// before the tray when the launch cannot stay in the tray. True for a tray start.
bool start_in_tray_or_window(WindowLifecycle& lifecycle, const WindowBehaviorConfig& behavior, LaunchTrigger trigger,
                             bool audio_deferred, const FirstWindowSeams& seams);

}  // namespace kivo::app
