/*
 * Turns a launch into either a quiet tray start or an open window. open_window_lifecycle_and_tray
 * settles the trigger, reads the configuration and registers the WindowLifecycle;
 * start_in_tray_or_window then runs the tray and window steps through the callbacks in
 * FirstWindowSeams. The outcome of the tray step goes into tray_available, which the close and
 * minimize handling reads later. starts_in_tray is asked twice, first as if the tray existed and
 * then with the real result, and the two answers put the window before the tray, after it, or
 * nowhere.
 */
#include "app/shell/window_lifecycle/first_window.h"

#include <memory>

#include <fmt/format.h>

#include "app/base/config/app_config.h"
#include "app/base/context/application_context.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/main_window_failure.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/log.h"
#include "platform/paths.h"
#include "platform/tray.h"

namespace kivo::app {
namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr std::string_view kTrayReadyStage = "tray_ready";
constexpr std::string_view kTrayItemId = "kivo-daze";

std::string_view mode_name(std::optional<StartupMode> mode) {
  if (!mode) return "unset";
  switch (*mode) {
    case StartupMode::Tray: return "tray";
    case StartupMode::Window: return "window";
    case StartupMode::Off: return "off";
  }
  return "unset";
}

void finish_tray_start() {
  // When the stage is not recorded, the outcome is left as it was and nothing is saved.
  if (!record_startup_stage(kTrayReadyStage)) return;
  with_startup_state([](StartupStateRecord& record) {
    record.outcome = StartupOutcome::kTrayReady;
    save_startup_state(record);
  });
}

// On success the tray becomes managed state of the app, which is where apply_tray_label looks it
// up; on failure nothing is registered and the error goes back to the caller.
base::Result<void> build_platform_tray(platform::shell::App& app, const std::vector<TrayMenuLine>& lines) {
  platform::tray::TrayOptions options;
  options.id = std::string(kTrayItemId);
  options.title = std::string(kTrayTitle);
  for (const auto& line : lines) options.menu.push_back({line.id, line.label, line.separator});
  if (const auto* context = app.try_state<context::ApplicationContext>()) {
    options.icon_rgba = context->default_window_icon;
  }
  if (const auto* paths = app.try_state<platform::Paths>()) {
    // The runtime directory is preferred and the local state directory is the fallback; with
    // neither, icon_dir keeps its default.
    const auto folder = paths->runtime_dir() ? paths->runtime_dir() : paths->local_state_dir();
    if (folder) options.icon_dir = *folder / "kivo-daze-tray";
  }
  // The handler holds the app by reference, so the app has to outlive the tray's callbacks.
  options.on_item = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  auto tray = platform::tray::Tray::create(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  app.manage(std::shared_ptr<platform::tray::Tray>(std::move(*tray)));
  return {};
}

void open_first_main_window(platform::shell::App& app) {
  // The opening is unarmed, so it neither resets the start-up record nor starts a watchdog, and
  // the failure handling below gets the same false.
  auto window = ensure_main_window(app, false);
  if (window) {
    // The shell builds windows hidden; the first one is shown and focused as it opens.
    present_main_window(app);
    return;
  }
  base::logger(kLogTarget)->warn("[window] Could not create the main window: {}", window.error().display_text());
  handle_main_window_failure(window.error(), false);
}

}  // namespace

bool starts_in_tray(LaunchTrigger trigger, bool tray_available, std::optional<StartupMode> mode) {
  // An unset mode is not Window, so an autostart launch without a saved choice stays in the tray
  // when there is one.
  return trigger == LaunchTrigger::kWindowsStartup && tray_available && mode != StartupMode::Window;
}

std::string launch_summary_line(LaunchTrigger trigger, std::optional<StartupMode> mode, bool tray_available,
                                bool audio_deferred) {
  return fmt::format("[window] Launch trigger={} startup_mode={} tray={} audio_deferred={}", serialized(trigger),
                     mode_name(mode), tray_available, audio_deferred);
}

FirstWindowSeams first_window_seams(platform::shell::App& app) {
  return {.build_tray = [&app](const std::vector<TrayMenuLine>& lines) { return build_platform_tray(app, lines); },
          .open_window = [&app] { open_first_main_window(app); },
          .launch_trigger = std::nullopt,
          .audio_deferred = std::nullopt};
}

void open_window_lifecycle_and_tray(platform::shell::App& app) {
  open_window_lifecycle_and_tray(app, first_window_seams(app));
}

void open_window_lifecycle_and_tray(platform::shell::App& app, const FirstWindowSeams& seams) {
  const LaunchTrigger trigger = seams.launch_trigger.value_or(launch_trigger_or_unknown());
  const AppConfig config = read_app_config_locked(app.state<platform::Paths>());
  const WindowBehaviorConfig& behavior = config.ui.window_behavior;
  // A lifecycle that is already registered is kept with its own flags and trigger. A new one gets
  // prompt_due_on_launch before it is managed, so nobody can find it with that flag still unset.
  if (find_window_lifecycle(app) == nullptr) {
    auto lifecycle = std::make_shared<WindowLifecycle>(behavior, trigger);
    lifecycle->prompt_due_on_launch.store(prompt_due_at_launch(behavior, trigger));
    app.manage(std::move(lifecycle));
  }
  (void)start_in_tray_or_window(*find_window_lifecycle(app), behavior, trigger,
                                seams.audio_deferred.value_or(launch_audio_deferred()), seams);
}

bool start_in_tray_or_window(WindowLifecycle& lifecycle, const WindowBehaviorConfig& behavior, LaunchTrigger trigger,
                             bool audio_deferred, const FirstWindowSeams& seams) {
  const auto log = base::logger(kLogTarget);
  // A launch that opens its window whatever the tray does opens it first: the page then loads in
  // the web process while the tray is built here, instead of waiting for the tray's bus and
  // display checks. Nothing reads the tray's state before this step returns to the main loop.
  const bool window_regardless = !starts_in_tray(trigger, true, behavior.startup_mode);
  // The window opens at most once. A manual launch opens it here. An autostart launch with mode
  // Tray skips this call, and if the tray then fails, the second starts_in_tray is false and the
  // call at the end opens the window.
  if (window_regardless && seams.open_window) seams.open_window();
  bool tray_available = false;
  if (seams.build_tray) {
    if (auto built = seams.build_tray(tray_menu_lines(behavior.tray_labels)); built) {
      // A missing build_tray callback leaves this false without a warning, the same outcome as a
      // failed tray.
      tray_available = true;
    } else {
      log->warn("{}{}", kTrayUnavailableWarning, built.error().text());
    }
  }
  // This has to be stored for a failed tray too: closing or minimizing would otherwise hide the
  // window with no icon to bring it back.
  lifecycle.tray_available.store(tray_available);
  log->info("{}", launch_summary_line(trigger, behavior.startup_mode, tray_available, audio_deferred));

  if (starts_in_tray(trigger, tray_available, behavior.startup_mode)) {
    finish_tray_start();
    return true;
  }
  if (!window_regardless && seams.open_window) seams.open_window();
  return false;
}

}  // namespace kivo::app
