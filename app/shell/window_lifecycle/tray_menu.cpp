#include "app/shell/window_lifecycle/tray_menu.h"

#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/log.h"

namespace kivo::app {

TrayLabels default_tray_labels() { return {.open = "Open Kivo", .settings = "Settings", .quit = "Quit Kivo"}; }

std::vector<TrayMenuLine> tray_menu_lines(const std::optional<TrayLabels>& saved) {
  const TrayLabels labels = saved.value_or(default_tray_labels());
  return {{std::string(kTrayOpenId), labels.open, false},
          {std::string(kTraySettingsId), labels.settings, false},
          {{}, {}, true},
          {std::string(kTrayQuitId), labels.quit, false}};
}

TrayMenuActions tray_menu_actions(platform::shell::App& app) {
  return {.show_window = [&app] { show_or_create_main_window(app); },
          .emit_open_settings = [&app] { app.emit(std::string(kWindowOpenSettingsEvent), base::json::Value()); },
          .start_quit = [&app] { return start_quit(app); }};
}

void handle_tray_menu_event(platform::shell::App& app, std::string_view id) {
  handle_tray_menu_event(find_window_lifecycle(app), id, tray_menu_actions(app));
}

std::optional<std::string> take_pending_window_request(WindowLifecycle* lifecycle) {
  if (lifecycle == nullptr || !lifecycle->pending_settings_request.exchange(false)) return std::nullopt;
  return "settings";
}

void handle_tray_menu_event(WindowLifecycle* lifecycle, std::string_view id, const TrayMenuActions& actions) {
  if (id == kTrayOpenId) {
    actions.show_window();
  } else if (id == kTraySettingsId) {
    if (lifecycle != nullptr) lifecycle->pending_settings_request.store(true);
    actions.show_window();
    actions.emit_open_settings();
  } else if (id == kTrayQuitId) {
    if (lifecycle != nullptr && lifecycle->quit_requested.exchange(true)) return;
    base::logger("app_lib")->info("[window] Quit requested from the tray");
    (void)actions.start_quit();
  }
}

}  // namespace kivo::app
