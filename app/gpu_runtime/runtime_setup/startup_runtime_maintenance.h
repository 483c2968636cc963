#pragma once
// The start-up repair of the optional GPU runtime folder, once per launch after the window said
// "ui_ready": an unreadable state file, an unfinished removal, an interrupted download or
// verification, an activation that crashed the previous process, and package versions no state
// refers to. Whatever it cannot prove safe to change it leaves alone and logs; each change of
// runtime-state.json goes through the state's own transitions.
//
//   run_startup_runtime_maintenance(runtime_packs_dir(paths), trusted_runtime_manifest_keys(), "1.4.0");
//
// Runs on the "optional-runtime-maintenance" thread while it holds the runtime mutation, so no
// install, preparation or voice uses the runtime meanwhile. Blocking file I/O; logs, never throws.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/inference/runtime_package/runtime_manifest.h"

namespace kivo::app {

inline constexpr std::string_view kRuntimeActivationCrashed = "OPTIONAL_RUNTIME_ACTIVATION_CRASHED";
inline constexpr std::string_view kRuntimeInstallRecoveryRejected = "OPTIONAL_RUNTIME_INSTALL_RECOVERY_REJECTED";

void run_startup_runtime_maintenance(const std::expected<std::filesystem::path, std::string>& packs_dir,
                                     std::span<const TrustedRuntimeKey> keys, std::string_view app_version);

}  // namespace kivo::app
