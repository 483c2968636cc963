#pragma once
// The application's managed states, page bridge and command dispatcher on a shell builder: the
// part of the user-interface role that a window needs to answer its page, shared by the program
// and by the tests that drive a real window.
//
//   platform::shell::AppBuilder builder;
//   kivo::app::manage_application(builder, context, paths, clock, std::make_shared<AccountSession>(),
//                                runtime);
//
// Main thread, before the builder is built.

#include <functional>
#include <memory>

#include "app/base/context/application_context.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {

struct AccountSession;

// Manages the states every command module takes (the run's `clock`, which must outlive the
// application, the families' own such as `account` and `devices`, `paths`, `context` and the
// coordinators), installs the page bridge for `context` and the dispatcher over every module's
// commands, task commands running on `runtime` (none: they fail). `wrap_dispatcher`, when given,
// receives the dispatcher and returns the handler installed in its place.
void manage_application(platform::shell::AppBuilder& builder, std::shared_ptr<context::ApplicationContext> context,
                        const platform::Paths& paths, const base::Clock& clock,
                        std::shared_ptr<AccountSession> account,
                        std::shared_ptr<base::AsyncRuntime> runtime,
                        const std::function<platform::shell::CommandHandler(platform::shell::CommandHandler)>&
                            wrap_dispatcher = {});

}  // namespace kivo::app
