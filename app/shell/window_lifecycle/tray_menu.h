#pragma once
// The tray's menu: its three items, their default labels, and what choosing each does. Open
// shows the main window (building it when there is none), Settings also asks the front end for
// its settings view and keeps the request until the front end takes it, Quit starts the quit
// sequence once.
//
//   kivo::app::handle_tray_menu_event(app, "kivo-tray-quit");     // the tray's item callback
//
// The handler runs on the main thread and returns at once; its effects are injectable for tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/config/ui_config.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr std::string_view kTrayOpenId = "kivo-tray-open";
inline constexpr std::string_view kTraySettingsId = "kivo-tray-settings";
inline constexpr std::string_view kTrayQuitId = "kivo-tray-quit";
inline constexpr std::string_view kTrayTitle = "Kivo Daze";
inline constexpr std::string_view kWindowOpenSettingsEvent = "window-open-settings";

// "Open Kivo", "Settings", "Quit Kivo": used together when no labels are saved.
TrayLabels default_tray_labels();

struct TrayMenuLine {
  std::string id;  // empty for the separator
  std::string label;
  bool separator = false;
  friend bool operator==(const TrayMenuLine&, const TrayMenuLine&) = default;
};
// Open, Settings, a separator, Quit, with the saved labels or the defaults.
std::vector<TrayMenuLine> tray_menu_lines(const std::optional<TrayLabels>& saved);

struct TrayMenuActions {
  std::function<void()> show_window;
  std::function<void()> emit_open_settings;
  // Starts the quit thread; false when it could not start.
  std::function<bool()> start_quit;
};
// The application's own actions.
TrayMenuActions tray_menu_actions(platform::shell::App& app);

class WindowLifecycle;

void handle_tray_menu_event(platform::shell::App& app, std::string_view id);
// The same on the lifecycle state (none before it is registered).
void handle_tray_menu_event(WindowLifecycle* lifecycle, std::string_view id, const TrayMenuActions& actions);

// Reads and clears the tray's settings request in one step: "settings" when it was set.
std::optional<std::string> take_pending_window_request(WindowLifecycle* lifecycle);

}  // namespace kivo::app
