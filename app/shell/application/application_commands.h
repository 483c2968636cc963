#pragma once
// Every module that answers the front end's commands, in one place: the application's dispatcher
// is built from the registry these fill.
//
//   builder.invoke_handler(commands::make_invoke_handler(kivo::app::application_commands(), runtime));
//
// A module that answers commands binds its rows in its own `register_<module>_commands` and is
// listed in command_modules(); nothing else names its bindings.

#include <span>
#include <string_view>

#include "app/base/commands/command_table.h"

namespace kivo::app {

struct CommandModule {
  std::string_view name;  // the module's folder under app/
  void (*register_commands)(commands::CommandRegistry& registry);
};

// The modules, each once.
std::span<const CommandModule> command_modules() noexcept;

// A registry with every module's rows bound. Panics when two modules bind one name or a module
// binds a name the table does not have (a fault of the program).
commands::CommandRegistry application_commands();

}  // namespace kivo::app
