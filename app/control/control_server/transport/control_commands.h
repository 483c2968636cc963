#pragma once
// The window's commands for the local control connection: its status, turning it on and off,
// pairing a companion client, approving or denying it, removing a paired client, and reading the
// saved voice controls.

#include "app/base/commands/command_table.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/control/control_server/transport/control_server.h"

namespace kivo::app {

// Where a `ControlServices` is managed (tests), its clock and waits replace the real ones.
struct ControlServices {
  const base::Clock* clock = nullptr;
  ControlLimits limits{};
};

// What the control sessions reach of the application `handle`: the executor's services, the
// shortcut worker's monitor-job flag, the state and catalogue builders. Also connects the
// application's control events to the sessions' hub (once per process).
std::shared_ptr<const ControlSessionServices> control_session_services(const commands::AppHandle& handle);

void register_control_connection_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
