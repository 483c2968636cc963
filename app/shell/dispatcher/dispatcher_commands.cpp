/*
 * Binds three page commands to operations of the runtime, community preset and install receipt
 * modules. Each handler runs through run_immediate, which supplies the shared state and the named
 * arguments listed after the lambda, and turns the operation's result into a reply or an error.
 * The handlers keep no state of their own; what they change belongs to the coordinators and paths
 * they are given.
 */
#include "app/shell/dispatcher/dispatcher_commands.h"

#include <string>
#include <utility>

#include "app/gpu_runtime/runtime_setup/runtime_operations.h"
#include "app/inference/diagnostics/install_receipt.h"
#include "app/presets/community_presets/community_install_state.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// The community install errors' form: {"code": ...}.
base::json::Value install_error(std::string_view code) {
  // Callers return this object as the error itself, while mark_install_first_open_observed goes
  // through commands::fail.
  base::json::Value error = base::json::Value::object();
  error["code"] = std::string(code);
  return error;
}

}  // namespace

void register_dispatcher_commands(commands::CommandRegistry& registry) {
  // The name appears twice in each binding, once for the registry and once for run_immediate; keep
  // the two the same when renaming a command.
  registry.bind("cancel_optional_runtime_operation",
                [](const commands::CommandContext& context, commands::Invocation&& call) {
                  commands::run_immediate(
                      "cancel_optional_runtime_operation", context, std::move(call),
                      [](RuntimeDistributionCoordinator& coordinator) -> Outcome {
                        // Whatever the operation returns becomes the reply, so this command has no
                        // error path of its own.
                        return Reply(base::json::Value(cancel_optional_runtime_operation(coordinator)));
                      },
                      State<RuntimeDistributionCoordinator>{"coordinator"});
                });
  registry.bind("cancel_community_dsp_preset_install",
                [](const commands::CommandContext& context, commands::Invocation&& call) {
                  commands::run_immediate(
                      "cancel_community_dsp_preset_install", context, std::move(call),
                      [](CommunityInstallCoordinatorState& installs, const std::string& id) -> Outcome {
                        // A malformed id stops here, before the coordinator is touched. For a
                        // well-formed id the reply is the same whatever the coordinator held,
                        // since the taken session is discarded unread; cancelling twice therefore
                        // gives no error here.
                        if (!is_install_session_id(id))
                          return std::unexpected(install_error("invalid_install_session"));
                        // The session leaves the coordinator; dropping it deletes its staged file.
                        static_cast<void>(take_community_install_session(installs, id));
                        return Reply();
                      },
                      State<CommunityInstallCoordinatorState>{"state"}, Arg<std::string>{"installSessionId"});
                });
  registry.bind("mark_install_first_open_observed",
                [](const commands::CommandContext& context, commands::Invocation&& call) {
                  commands::run_immediate(
                      "mark_install_first_open_observed", context, std::move(call),
                      [](platform::Paths& paths, const std::string& receipt_id) -> Outcome {
                        auto marked = mark_install_first_open_observed(paths, receipt_id);
                        if (!marked) return commands::fail(marked.error());
                        // The value inside the result is sent to the page; only a failed result
                        // becomes an error.
                        return Reply(base::json::Value(*marked));
                      },
                      State<platform::Paths>{"app"}, Arg<std::string>{"receiptId"});
                });
}

}  // namespace kivo::app
