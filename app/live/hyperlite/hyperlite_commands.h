#pragma once
// The fast-voice commands: status, the native pack's state, activation and unload, catalogue
// refresh and the three downloads.
//
// Every command does its work as a job on the blocking pool: activation joins a loader thread for
// as long as three graphs take to open, the others wait on disk and network. Where a
// `HyperliteServices` is managed (tests), its values replace the build's host and the live
// download services.

#include <optional>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/hyperlite/hyperlite_network.h"

namespace kivo::app {

struct HyperliteServices {
  std::optional<std::string> cdn_host{};  // replaces the build's host ("cdn.test")
  DownloadServices downloads{};           // its `emit`, when empty, is the window's event sink
  HyperliteLoader loader{};
};

// Binds the fast-voice commands.
void register_hyperlite_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
