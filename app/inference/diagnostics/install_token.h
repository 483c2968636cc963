#pragma once
// The install correlation token: a random version-4 UUID kept as the text value
// `InstallCorrelationToken` of the application's registry store. It names the installation, not
// the person; native analytics events carry it as their id, and the front end reads it through
// get_install_correlation_token so that both sides report under one install identity.
//
//   auto token = kivo::app::install_correlation_token(kivo::platform::Paths::from_process());
//   if (!token) log(token.error().text());  // "Failed to open Kivo install registry state: ..."
//
// A stored text is kept exactly as stored when, with surrounding white space removed, it reads as
// a UUID in any of the four usual forms; anything else (missing, a number, other text) is replaced
// by a new token in lower-case hyphenated form. Any thread; blocks on the store's file and lock.
// Concurrent first calls, in this process or another, end with one stored token: the check is
// repeated under the store's lock before a new one is written.

#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kInstallCorrelationTokenValue = "InstallCorrelationToken";

// The stored token, or a new one written to the store. Failures:
//   "Failed to open Kivo install registry state: {system text}"     (folder, lock or read)
//   "Failed to persist Kivo install correlation token: {system text}"
base::Result<std::string> install_correlation_token(const platform::Paths& paths);

void bind_get_install_correlation_token(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_diagnostics_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
