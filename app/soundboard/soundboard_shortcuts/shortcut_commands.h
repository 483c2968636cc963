#pragma once
// The soundboard's shortcut commands: sb_get_shortcut_errors, sb_set_shortcuts_paused,
// sb_set_binding, sb_import_legacy_bindings and sb_get_bindings, each one job on the blocking pool
// that holds the registration lock for its whole run (sb_get_shortcut_errors only while copying).
//
//   register_soundboard_shortcut_commands(registry);   // once, from the application's command list
//
// Bindings live in the library document; every command that reads or changes them synchronises
// the registrations before it returns, unless it is refused before it touches the library.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/error.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {

// Whether the main window has the focus; none when there is no main window or the query fails.
using MainWindowFocus = std::function<std::optional<bool>()>;

// The bindings map as the commands reply it: {"<sound id>":"<combination>",...} by sound id.
std::string bindings_map_json(const std::map<std::string, std::string>& bindings);

// Pausing takes effect only while the main window has the focus. Errors: "Could not pause
// soundboard shortcuts. Restart Kivo before changing them.", or the pending errors joined by a space.
base::Result<void> update_shortcut_pause(const platform::Paths& paths, SoundboardShortcuts& shortcuts, bool paused,
                                         const MainWindowFocus& focus);

base::Result<std::map<std::string, std::string>> set_soundboard_binding(const platform::Paths& paths,
                                                                        SoundboardShortcuts& shortcuts,
                                                                        std::string_view sound_id,
                                                                        std::optional<std::string> combination);

base::Result<std::map<std::string, std::string>> import_legacy_soundboard_bindings(
    const platform::Paths& paths, SoundboardShortcuts& shortcuts, const std::map<std::string, std::string>& legacy);

// The main window's focus, asked on the GTK main thread.
MainWindowFocus main_window_focus(platform::shell::App* app);

// Losing the focus lifts a pause, off the UI thread (whose wait for the registration lock could
// meet a holder waiting for the UI thread).
void lift_shortcut_pause(platform::shell::App& app);

void register_soundboard_shortcut_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
