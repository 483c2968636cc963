/*
 * Decides what happens when the main window is closed, minimized, loses the focus or loads a page.
 * Closing copies the lifecycle's flags into CloseFacts, lets decide_close choose without touching
 * a window, and then carries out the choice; minimizing is split the same way around
 * minimize_hides. A close goes ahead unless prevent_close is called, so the paths that keep the
 * window must call it. The registration reader is a parameter, and the shorter overload of
 * handle_main_window_event supplies read_startup_registration.
 */
#include "app/shell/window_lifecycle/main_window_events.h"

#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/startup_registration.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_commands.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr int kDiagnosticPageLoadStarted = 13;
constexpr int kDiagnosticPageLoadFinished = 14;

using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

// The flags are loaded one after another, so they are not a single consistent snapshot, but the
// decision then works on values that no longer change.
CloseFacts facts_of(const WindowLifecycle& lifecycle) {
  CloseFacts facts;
  facts.behavior = lifecycle.behavior_snapshot();
  facts.tray_available = lifecycle.tray_available.load();
  facts.quit_requested = lifecycle.quit_requested.load();
  facts.startup_prompt_armed = lifecycle.startup_prompt_armed.load();
  facts.close_prompt_handled = lifecycle.close_prompt_handled.load();
  facts.launch_trigger = lifecycle.launch_trigger();
  return facts;
}

// Hides the main window; false when there is none to hide.
bool hide_main_window(platform::shell::App& app) {
  auto* window = get_main_window(app);
  if (window == nullptr) return false;
  window->hide();
  return true;
}

void handle_close_requested(platform::shell::App& app, const WindowEvent& event,
                            const RegistrationReader& read_registration) {
  auto* lifecycle = find_window_lifecycle(app);
  // For other windows, or before the lifecycle exists, nothing is done and the close takes its
  // course.
  if (event.label == kMainWindowLabel && lifecycle != nullptr) {
    const auto log = base::logger(kLogTarget);
    switch (decide_close(facts_of(*lifecycle), read_registration)) {
      case CloseChoice::kAsk:
        event.prevent_close();
        // Remembered so that the question is put once: the next close finds this flag set and
        // follows close_action, which lets the user leave without answering.
        lifecycle->close_prompt_handled.store(true);
        log->info("[window] Asking for the startup choice before closing");
        emit_startup_prompt_requested(app, "close");
        return;
      case CloseChoice::kHide:
        if (hide_main_window(app)) {
          // The close is prevented only after the window was really hidden; otherwise control
          // falls through and the close continues.
          event.prevent_close();
          log->info("[window] Main window hidden to the tray");
          return;
        }
        log->warn("[window] Could not hide to the tray, closing instead: the main window is gone");
        break;
      case CloseChoice::kClose: break;
    }
  }
}

void handle_minimized(platform::shell::App& app) {
  auto* lifecycle = find_window_lifecycle(app);
  if (lifecycle == nullptr) return;
  auto* window = get_main_window(app);
  // Without a window both values are none, which minimize_hides treats as false, so nothing is
  // hidden.
  const std::optional<bool> minimized = window ? std::optional(window->is_minimized()) : std::nullopt;
  const std::optional<bool> visible = window ? std::optional(window->is_visible()) : std::nullopt;
  if (!minimize_hides(lifecycle->tray_available.load(), lifecycle->behavior_snapshot().minimize_action, minimized,
                      visible)) {
    return;
  }
  if (!hide_main_window(app)) {
    base::logger(kLogTarget)->warn("[window] Could not move the minimized window to the tray: the main window is gone");
  }
}

// Losing the focus lifts the soundboard shortcuts' pause once a fresh query agrees that the main
// window is not focused (this runs on the main thread, so the query is direct).
void lift_shortcut_pause_on_focus_loss(platform::shell::App& app) {
  const auto* window = get_main_window(app);
  // The focus may have come back by the time the event is handled, and the pause then stays. A
  // missing window counts as unfocused and lifts it.
  if (window != nullptr && window->is_focused()) return;
  lift_shortcut_pause(app);
}

}  // namespace

CloseChoice close_action(const CloseFacts& facts) {
  // Hiding needs a tray as well as the setting; with the setting alone the window would vanish
  // with no icon to restore it.
  return facts.tray_available && facts.behavior.close_action == CloseAction::Tray ? CloseChoice::kHide
                                                                                   : CloseChoice::kClose;
}

CloseChoice decide_close(const CloseFacts& facts, const RegistrationReader& read_registration) {
  // The order of the tests is the priority. A requested quit beats both the prompt and hiding to
  // the tray, so the program can end even when closing is set to hide.
  if (facts.quit_requested) return CloseChoice::kClose;
  if (!facts.startup_prompt_armed) return close_action(facts);
  // A saved mode or an earlier prompt outcome means the question is settled. Returning here also
  // avoids reading the registration when its answer could not matter.
  if (facts.behavior.startup_mode || facts.behavior.startup_prompt.outcome) return close_action(facts);
  const auto registration = read_registration ? read_registration() : std::unexpected(std::string("no reader"));
  // Asking needs all of these at once: a manual launch with autostart supported but not registered
  // asks on the first close, while a launch by autostart follows close_action. A failed or absent
  // reader also means no question.
  const bool ask = registration && !facts.close_prompt_handled && facts.launch_trigger != LaunchTrigger::kWindowsStartup &&
                   registration->supported && !registration->registered;
  return ask ? CloseChoice::kAsk : close_action(facts);
}

bool minimize_hides(bool tray_available, MinimizeAction action, std::optional<bool> minimized,
                    std::optional<bool> visible) {
  // A window that is already hidden is left alone, and an unknown state counts as false, so the
  // window is hidden only when both queries said yes.
  return tray_available && action == MinimizeAction::Tray && minimized.value_or(false) && visible.value_or(false);
}

void handle_main_window_event(platform::shell::App& app, const WindowEvent& event) {
  handle_main_window_event(app, event, [] { return read_startup_registration(); });
}

void handle_main_window_event(platform::shell::App& app, const WindowEvent& event,
                              const RegistrationReader& read_registration) {
  // Close requests are passed on before the label test below because handle_close_requested
  // compares the label itself.
  if (event.kind == WindowEventKind::kCloseRequested) {
    handle_close_requested(app, event, read_registration);
    return;
  }
  if (event.label != kMainWindowLabel) return;
  switch (event.kind) {
    case WindowEventKind::kMinimized: handle_minimized(app); break;
    case WindowEventKind::kUnfocused: lift_shortcut_pause_on_focus_loss(app); break;
    default: break;
  }
}

void record_page_load(const platform::shell::PageLoad& load) {
  if (load.label != kMainWindowLabel) return;
  const bool started = load.phase == platform::shell::PageLoadPhase::kStarted;
  // The diagnostic follows the stage: when record_startup_stage returns false, no number is
  // appended for this load.
  if (record_startup_stage(started ? "webview_page_load_started" : "webview_page_load_finished")) {
    append_startup_diagnostic(started ? kDiagnosticPageLoadStarted : kDiagnosticPageLoadFinished);
  }
}

void handle_page_load(platform::shell::App&, const platform::shell::PageLoad& load) { record_page_load(load); }

void emit_startup_prompt_requested(platform::shell::App& app, std::string_view trigger) {
  app.emit(std::string(kStartupPromptRequestedEvent), base::json::Value{{"trigger", trigger}});
}

}  // namespace kivo::app
