#pragma once
// The page's commands of the install receipt: the distribution channel, the receipt itself and
// the retry of its event.

#include "app/base/commands/command_table.h"

namespace kivo::app {

// Binds get_distribution_channel, get_install_launch_receipt and submit_install_telemetry.
void register_install_receipt_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
