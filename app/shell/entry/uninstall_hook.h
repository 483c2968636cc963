#pragma once
// The uninstaller's hook: "--record-uninstall-startup-context" copies the start-up stage the last
// launch reached into the preference value UninstallStartupStage, so the uninstaller can tell
// whether the program ever started. It opens no window, writes no log and prints nothing: exit
// code 0 when the value was written, 1 otherwise.
//
//   return kivo::app::record_uninstall_startup_context();      // the entry's hook mode
//
// A package's maintainer scripts run as root outside the user's session, so this mode is run by
// hand (or by the user's own uninstall) rather than from the package.

#include <filesystem>
#include <optional>

#include "app/base/logging/startup_state.h"

namespace kivo::app {

inline constexpr std::string_view kUninstallStartupStageValue = "UninstallStartupStage";

// A record the hook takes: schema 2 or 3, a known stage, and an app version of 1 to 32 ASCII
// letters, digits, ".", "-" or "+".
bool uninstall_record_acceptable(const StartupStateRecord& record);

// The hook on the given files; none: unknown.
int record_uninstall_startup_context(const std::optional<std::filesystem::path>& state_file,
                                     const std::optional<std::filesystem::path>& registry_file);
// The process's own files.
int record_uninstall_startup_context();

}  // namespace kivo::app
