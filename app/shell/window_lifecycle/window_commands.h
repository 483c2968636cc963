#pragma once
// The front end's commands on the window, the tray and starting with the desktop session:
// get_window_lifecycle_status, set_startup_mode, set_window_behavior, set_startup_prompt_armed,
// resolve_startup_prompt, finish_window_close, take_pending_window_request,
// open_windows_startup_settings and set_tray_labels.
//
//   kivo::app::register_window_lifecycle_commands(registry);   // binds these rows
//   auto done = kivo::app::set_window_behavior(paths, lifecycle, WindowSetting::Close, "tray");
//
// Every change of the window behaviour is a settings read-modify-write (save_window_behavior):
// config.json is saved first, and only a successful save replaces the lifecycle's copy and sets
// its flags; a failed save changes neither and answers the save's error text unchanged.
// set_tray_labels is the exception: it relabels the tray menu first and never refreshes the copy.
//
// Threads: all but set_startup_mode and finish_window_close run on the window's event-loop
// thread (GTK's), where relabelling the tray runs inline; set_startup_mode writes the desktop's
// autostart entry on the runtime's blocking pool, finish_window_close asks the main loop to close
// the window from a runtime worker.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/base/config/ui_config.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "kivo-base/json_record.h"
#include "platform/paths.h"

namespace kivo::app {

// Which choice set_window_behavior changes.
enum class WindowSetting : std::uint8_t { Close, Minimize };

inline constexpr std::string_view kUnknownCloseChoice = "Unknown close choice";
inline constexpr std::string_view kUnknownMinimizeChoice = "Unknown minimize choice";
// set_startup_mode's answer when its blocking work ended without a result.
inline constexpr std::string_view kStartupChoiceNotSaved = "[STARTUP_WRITE_FAILED] Kivo couldn't save this choice.";
// Desktops have no one page of start-up applications to open, so the command always answers this.
inline constexpr std::string_view kStartupSettingsUnavailable =
    "Open your desktop's startup applications settings to change this.";

// Sets `close_action` ("tray" or "quit") or `minimize_action` ("tray" or "taskbar"); the words are
// compared exactly. "Unknown close choice" / "Unknown minimize choice" for any other word, with
// nothing saved.
base::Result<void> set_window_behavior(const platform::Paths& paths, WindowLifecycle& lifecycle,
                                       WindowSetting setting, std::string_view value);

// Sets the prompt-armed flag whatever follows. Arming also stores the time the prompt became
// eligible (whole seconds of `clock`'s wall time), once: only when the launch was not started by
// the desktop's autostart and the copy has no start-up mode, no answer and no such time; a time
// already in the file is kept.
base::Result<void> set_startup_prompt_armed(const platform::Paths& paths, WindowLifecycle& lifecycle, bool armed,
                                            const base::Clock& clock);

// Stores the answer with prompt version 1 (the eligibility time stays as loaded); after the save
// the prompt is no longer due and a close held back for it may go through.
base::Result<void> resolve_startup_prompt(const platform::Paths& paths, WindowLifecycle& lifecycle,
                                          StartupPromptOutcome outcome);

// Relabels one tray menu item; the menu system's error text on failure.
using TrayLabelSetter = std::function<base::Result<void>(std::string_view id, std::string label)>;

// Validates the three labels in the order open, settings, quit (the first invalid one fails with
// kTrayLabelError), relabels the tray's Open, Settings and Quit items through `set_label` when
// there is a tray menu (an empty setter: none; its first failure ends here, with the items set
// before it keeping their text), then stores the trimmed labels unless config.json holds exactly
// these already. The lifecycle's copy is left alone.
base::Result<void> set_tray_labels(const platform::Paths& paths, const TrayLabelSetter& set_label,
                                   std::string_view open, std::string_view settings, std::string_view quit);

void bind_get_window_lifecycle_status(const commands::CommandContext& context, commands::Invocation&& call);
void bind_set_startup_mode(const commands::CommandContext& context, commands::Invocation&& call);
void bind_set_window_behavior(const commands::CommandContext& context, commands::Invocation&& call);
void bind_set_startup_prompt_armed(const commands::CommandContext& context, commands::Invocation&& call);
void bind_resolve_startup_prompt(const commands::CommandContext& context, commands::Invocation&& call);
void bind_finish_window_close(const commands::CommandContext& context, commands::Invocation&& call);
void bind_take_pending_window_request(const commands::CommandContext& context, commands::Invocation&& call);
void bind_open_windows_startup_settings(const commands::CommandContext& context, commands::Invocation&& call);
void bind_set_tray_labels(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_window_lifecycle_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app

// The fixed words of the commands' arguments; any other word is an ill-typed argument.
template <>
struct kivo::base::json::EnumTraits<kivo::app::WindowSetting> {
  static constexpr std::array<std::string_view, 2> kNames{"close", "minimize"};
};
template <>
struct kivo::base::json::EnumTraits<kivo::app::StartupMode> {
  static constexpr std::array<std::string_view, 3> kNames{"tray", "window", "off"};
};
template <>
struct kivo::base::json::EnumTraits<kivo::app::StartupPromptOutcome> {
  static constexpr std::array<std::string_view, 2> kNames{"saved", "dismissed"};
};
