#pragma once
// What the main window's events do: a close request closes the window, hides it to the tray or
// first asks the front end for the start-with-the-desktop choice; a minimise moves the window to
// the tray when the user chose so; the page loads of the main web view are start-up stages.
//
//   builder.on_window_event(kivo::app::handle_main_window_event);
//   builder.on_page_load(kivo::app::handle_page_load);
//
// The decisions are pure functions of the window lifecycle's flags, so they are tested without a
// window; the handlers run on the main thread (the shell's event loop).

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/base/config/ui_config.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr std::string_view kStartupPromptRequestedEvent = "startup-prompt-requested";

enum class CloseChoice { kAsk, kHide, kClose };

// What a close request is decided on.
struct CloseFacts {
  WindowBehaviorConfig behavior;
  bool tray_available = false;
  bool quit_requested = false;
  bool startup_prompt_armed = false;
  bool close_prompt_handled = false;
  LaunchTrigger launch_trigger = LaunchTrigger::kUnknown;
};

using RegistrationReader = std::function<std::expected<StartupRegistrationStatus, std::string>()>;

// The first rule that applies: a quit under way closes; an unarmed prompt, a saved mode or
// answer take the close action; otherwise the registration is read and the user is asked only
// when the entry is supported and missing, the question was not handled yet and the desktop did
// not start this launch. `read_registration` is called only when the rules need it.
CloseChoice decide_close(const CloseFacts& facts, const RegistrationReader& read_registration);

// Hide when the tray exists and the close action is "tray"; close otherwise.
CloseChoice close_action(const CloseFacts& facts);

// Whether a minimise hides the window: the tray exists, the minimise action is "tray", and the
// window is minimised and visible (a question that fails counts as no).
bool minimize_hides(bool tray_available, MinimizeAction action, std::optional<bool> minimized,
                    std::optional<bool> visible);

// The window event hook. Seams: the registration reader (default: the desktop's autostart entry).
void handle_main_window_event(platform::shell::App& app, const platform::shell::WindowEvent& event);
void handle_main_window_event(platform::shell::App& app, const platform::shell::WindowEvent& event,
                              const RegistrationReader& read_registration);

// The page-load hook: the first start and finish of the main page are start-up stages.
void handle_page_load(platform::shell::App& app, const platform::shell::PageLoad& load);
// The same without the shell; the label decides.
void record_page_load(const platform::shell::PageLoad& load);

// Emits "startup-prompt-requested" with {"trigger": trigger} to every page.
void emit_startup_prompt_requested(platform::shell::App& app, std::string_view trigger);

}  // namespace kivo::app
