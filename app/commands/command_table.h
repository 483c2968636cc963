#pragma once
// The fixed table of the front end's commands and the dispatcher that hands each call to its
// command's binding.
//
//   builder.invoke_handler(kivo::app::commands::make_invoke_handler(context));
//
// The table is made when the program is built; nothing registers at run time. Names are matched
// whole and byte for byte: no case folding, trimming or prefixes. Lookup allocates nothing: it
// branches on the name's length, searches the few names of that length by their first and last
// eight bytes, and compares the whole name once.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "app/commands/command_binding.h"
#include "platform/page_calls.h"

namespace kivo::app::commands {

inline constexpr std::size_t kCommandCount = 301;
inline constexpr std::size_t kMinCommandNameLength = 8;
inline constexpr std::size_t kMaxCommandNameLength = 41;

struct CommandRow {
  std::string_view name;
  Binding binding = nullptr;  // none yet: the command is not handled
};

// The rows, ordered by name length.
std::span<const CommandRow> command_table() noexcept;
// The row of exactly `name`, or null.
const CommandRow* find_command(std::string_view name) noexcept;

// The dispatcher: true when the name has a binding, which now owns the call and replies now or
// later; false otherwise, with the call released unanswered (the bridge then rejects it with
// "Command {name} not found"). Nothing else is checked: which callers reach it is the bridge's
// business. Runs on the window's event-loop thread; holds no lock.
bool invoke_handler(const CommandContext& context, Invocation&& call);

// invoke_handler bound to `context`, which must outlive the handler.
platform::shell::CommandHandler make_invoke_handler(const CommandContext& context);
// invoke_handler for the application: task commands run on `runtime`, which the handler keeps;
// managed states come from each call's application.
platform::shell::CommandHandler make_invoke_handler(std::shared_ptr<base::AsyncRuntime> runtime);

}  // namespace kivo::app::commands
