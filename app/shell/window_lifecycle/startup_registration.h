#pragma once
// Starting with the desktop session: the desktop's autostart entry
// ($XDG_CONFIG_HOME/autostart/daze.marlquist.app.desktop) runs this executable with "--autostart",
// which the entry turns into the launch trigger "windows_startup". This module reads the entry
// (registered, pointing at this executable, disabled by the desktop), writes or deletes it, and
// applies the user's start-up choice to the entry and the settings.
//
//   auto status = kivo::app::read_startup_registration();
//   auto applied = kivo::app::apply_startup_mode(paths, lifecycle, StartupMode::Tray);
//
// The entry is registered when it is a desktop entry with an Exec key. It points at this app when
// Exec, parsed back as the Desktop Entry rules quote it, is exactly this executable and
// "--autostart"; paths are compared with their letter case, as Linux file names differ by case,
// while white space around the value does not count. The desktop has disabled it when it holds
// Hidden=true or X-GNOME-Autostart-enabled=false; writes keep those keys as they find them, and
// "off" deletes the file. With KIVO_ISOLATED_QA exactly "1" the file is
// daze.marlquist.app-qa.desktop and its Name "Kivo Daze QA".
//
// Any thread; blocks on small file operations. apply_startup_mode holds startup_mode_lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/config/ui_config.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "platform/paths.h"

namespace kivo::app {

// Where the entry lives and which executable it must start; tests point it elsewhere.
struct StartupEntryPlace {
  std::optional<std::filesystem::path> autostart_dir;  // none: the config folder is unknown
  std::expected<std::filesystem::path, std::string> executable;
};

// The process's place: $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and /proc/self/exe.
StartupEntryPlace startup_entry_place();
// The same beside the config folder of `paths` (the autostart folder is its parent's
// "autostart"), with this process's executable.
StartupEntryPlace startup_entry_place(const platform::Paths& paths);

// "daze.marlquist.app.desktop", or "daze.marlquist.app-qa.desktop" when KIVO_ISOLATED_QA is "1".
std::string startup_value_name();

// The running executable, or "[STARTUP_PATH_INVALID] Kivo couldn't find its own app file.".
std::expected<std::filesystem::path, std::string> startup_executable_path();

// The Exec value: the path in double quotes (backslash, backquote and dollar sign escaped, "%"
// doubled), a blank and "--autostart". Errors "[STARTUP_PATH_INVALID] Kivo's install folder name
// can't be used for startup." (not UTF-8) and "[STARTUP_PATH_INVALID] Kivo's install folder can't
// be used for startup." (empty, relative, or holding a double quote or a control character).
std::expected<std::string, std::string> startup_command_line(const std::filesystem::path& executable);

// Error "[STARTUP_READ_FAILED] Kivo couldn't check startup." when the entry exists but cannot be
// read as a desktop entry.
std::expected<StartupRegistrationStatus, std::string> read_startup_registration(const StartupEntryPlace& place);
std::expected<StartupRegistrationStatus, std::string> read_startup_registration();

// Errors "[STARTUP_WRITE_FAILED] Kivo couldn't turn on startup." / "... turn off startup.", or the
// path errors above.
std::expected<void, std::string> write_startup_registration(const StartupEntryPlace& place, bool enabled);

// Under the settings-file lock: loads config.json, sets startup_mode, saves; then, only after a
// successful save, replaces the lifecycle's behaviour copy.
base::Result<void> save_startup_mode(const platform::Paths& paths, WindowLifecycle& lifecycle, StartupMode mode);

struct StartupModeApplied {
  std::string result;  // "ok" or "disabled_by_os"
  WindowLifecycleStatus status;
  // {"result":...,"status":{...}}
  std::string to_json() const;
};

// The body of set_startup_mode: registers or removes the entry, checks the desktop kept it, saves
// the mode (restoring the entry's earlier state when the save fails), and answers the status.
std::expected<StartupModeApplied, std::string> apply_startup_mode(const platform::Paths& paths,
                                                                  const StartupEntryPlace& place,
                                                                  WindowLifecycle& lifecycle, StartupMode mode);

}  // namespace kivo::app
