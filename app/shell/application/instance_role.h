#pragma once
// Whether another instance of the program runs: the running instance holds an open-file-
// description write lock on "<runtime folder>/<bundle identifier>-sim.lock"; the probe asks the
// system whether such a lock exists and takes nothing.
//
//   const auto role = probe_instance_role(instance_lock_path(paths, "daze.marlquist.app"));
//
// Any thread; opens and closes one file, never waits.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/paths.h"

namespace kivo::app {

enum class InstanceRole { kPrimary, kSecondary };

std::string_view serialized(InstanceRole role);  // "primary", "secondary"

// "<runtime folder>/<bundle identifier>-sim.lock" (the local state folder without
// $XDG_RUNTIME_DIR); none when neither is known.
std::optional<std::filesystem::path> instance_lock_path(const platform::Paths& paths,
                                                        std::string_view bundle_identifier);

// Secondary when another open file description holds a write lock on the file; primary otherwise,
// also when the file is missing or cannot be opened or asked.
InstanceRole probe_instance_role(const std::optional<std::filesystem::path>& lock_file);

}  // namespace kivo::app
