#pragma once
// The fixed table of the front end's command names, the registry that binds each name to the
// module that answers it, and the dispatcher that hands each call to its command's binding.
//
//   commands::CommandRegistry registry;
//   register_window_lifecycle_commands(registry);   // each module binds its own rows
//   ...
//   builder.invoke_handler(commands::make_invoke_handler(std::move(registry), runtime));
//
// The table holds names only and is made when the program is built. Bindings are registered once
// at set-up, before the dispatcher is installed, and read only afterwards: the dispatcher keeps its
// own copy of the registry. Names are matched whole and byte for byte: no case folding, trimming or
// prefixes. Lookup allocates nothing: it branches on the name's length, searches the few names of
// that length by their first and last eight bytes, compares the whole name once and reads the
// row's binding from a slot of the registry.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "platform/page_calls.h"

namespace kivo::app::commands {

inline constexpr std::size_t kCommandCount = 304;
inline constexpr std::size_t kMinCommandNameLength = 8;
inline constexpr std::size_t kMaxCommandNameLength = 41;

struct CommandRow {
  std::string_view name;
};

// The rows, ordered by name length.
std::span<const CommandRow> command_table() noexcept;
// The row of exactly `name`, or null.
const CommandRow* find_command(std::string_view name) noexcept;

// Which rows have a binding. A row without one is not handled: the bridge answers it as an
// unknown command. Registering is not thread-safe; a registry that is only read may be shared.
class CommandRegistry {
 public:
  // Binds the row of `name`. Panics (a fault of the program, not of its input) when the table has
  // no such row, when the row is bound already, or when `binding` is null.
  void bind(std::string_view name, Binding binding);

  // The binding of exactly `name`; null when the table has no such row or nothing bound it.
  // Allocates nothing.
  Binding find(std::string_view name) const noexcept;

 private:
  std::array<Binding, kCommandCount> slots_{};  // by the row's place in command_table()
};

// The dispatcher: true when the name has a binding in `registry`, which now owns the call and
// replies now or later; false otherwise, with the call released unanswered (the bridge then
// rejects it with "Command {name} not found"). Nothing else is checked: which callers reach it is
// the bridge's business. Runs on the window's event-loop thread; holds no lock.
bool invoke_handler(const CommandRegistry& registry, const CommandContext& context, Invocation&& call);

// invoke_handler over `registry` and `context`, which must both outlive the handler.
platform::shell::CommandHandler make_invoke_handler(const CommandRegistry& registry, const CommandContext& context);
// invoke_handler for the application: the handler keeps `registry` and `runtime`; task commands run
// on `runtime`, and managed states come from each call's application.
platform::shell::CommandHandler make_invoke_handler(CommandRegistry registry,
                                                    std::shared_ptr<base::AsyncRuntime> runtime);

}  // namespace kivo::app::commands
