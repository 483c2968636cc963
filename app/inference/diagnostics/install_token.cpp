/*
 * Gives the installation its lasting token and offers it to the window as a command. A plain read
 * serves the usual case, where a usable token is already stored. Otherwise an update of the store
 * looks again and writes a new UUID only if there is still none.
 */
#include "app/inference/diagnostics/install_token.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

constexpr std::string_view kOpenFailure = "Failed to open Kivo install registry state: ";
constexpr std::string_view kPersistFailure = "Failed to persist Kivo install correlation token: ";
// The stored token when `values` hold a usable one: a text value, up to its last non-NUL
// character, that is_uuid_text once trimmed.
std::optional<std::string> usable_token(const platform::RegistryValues& values) {
  const auto found = values.find(std::string(kInstallCorrelationTokenValue));
  if (found == values.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second.data);
  if (text == nullptr) return std::nullopt;
  // A view, so dropping the trailing NULs leaves the stored value alone. White space is ignored by
  // the UUID check but kept in the result: a UUID followed by a space and two NULs is returned
  // with its space and without the NULs.
  std::string_view stored = *text;
  while (!stored.empty() && stored.back() == '\0') stored.remove_suffix(1);
  if (!base::is_uuid_text(base::unicode::trim_white_space(stored))) return std::nullopt;
  return std::string(stored);
}

}  // namespace

base::Result<std::string> install_correlation_token(const platform::Paths& paths) {
  const auto file = platform::app_registry_path(paths);
  // Without a store path there is no system error to quote, so ENOENT supplies the text.
  if (!file) return base::fail(std::string(kOpenFailure) + platform::system_error_text(ENOENT));
  if (auto stored = usable_token(platform::read_registry(*file))) return std::move(*stored);

  // Filled inside the update with whichever token won, the one found there or the new one, and
  // returned only if the update succeeded. A token that could not be saved is never handed out,
  // since the next call would make a different one.
  std::string token;
  auto saved = platform::update_registry(*file, [&](platform::RegistryValues& values) {
    // Another writer may have stored one since the read above.
    if (auto stored = usable_token(values)) {
      token = std::move(*stored);
      return;
    }
    token = base::uuid_v4();
    values[std::string(kInstallCorrelationTokenValue)] = platform::RegistryValue{token};
  });
  if (!saved) {
    // The step that failed selects the message: opening the store has its own text, and any other
    // step counts as a failure to persist.
    const std::string_view what =
        saved.error().step == platform::RegistryError::Step::kOpen ? kOpenFailure : kPersistFailure;
    return base::fail(std::string(what) + saved.error().system_text());
  }
  return token;
}

void bind_get_install_correlation_token(const commands::CommandContext& context, commands::Invocation&& call) {
  // Runs within the dispatch, so the command waits there for the store's file and lock.
  commands::run_immediate(
      "get_install_correlation_token", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        auto token = install_correlation_token(paths);
        if (!token) return commands::fail(token.error().text());
        return Reply(base::json::Value(std::move(*token)));
      },
      State<platform::Paths>{"app"});
}

void register_diagnostics_commands(commands::CommandRegistry& registry) {
  registry.bind("get_install_correlation_token", &bind_get_install_correlation_token);
}

}  // namespace kivo::app
