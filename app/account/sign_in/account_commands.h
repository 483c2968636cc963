#pragma once
// The account's front-end commands: the sign-in hand-off (start, poll, cancel), pasted codes and
// the pending auth token, token validation, the account token, its status and sign-out, and the
// analytics identity.
//
// No token, verifier or code reaches a log line through these commands.

#include "app/base/commands/command_table.h"

namespace kivo::app {

// Binds this module's rows of the command table.
void register_account_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
