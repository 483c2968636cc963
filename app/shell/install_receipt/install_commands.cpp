#include "app/shell/install_receipt/install_commands.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/shell/install_receipt/install_event.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

void bind_get_distribution_channel(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("get_distribution_channel", context, std::move(call),
                          []() -> Outcome { return Reply(base::json::Value(std::string(kInstallChannel))); });
}

void bind_get_install_launch_receipt(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_install_launch_receipt", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        auto receipt = install_launch_receipt_json(paths);
        return receipt ? Reply::text(std::move(*receipt)) : Reply();
      },
      State<platform::Paths>{"app"});
}

void bind_submit_install_telemetry(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "submit_install_telemetry", context, std::move(call),
      [](TaskReply reply, platform::Paths& paths, AnalyticsEndpoints& endpoints, std::string receipt_id) {
        reply.runtime().spawn_blocking(
            [&paths, &endpoints, receipt_id = std::move(receipt_id)] {
              return submit_install_telemetry(paths, endpoints, receipt_id);
            },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> done) {
              if (!done) return reply(commands::fail("install telemetry task was interrupted"));
              if (!*done) return reply(commands::fail(done->error()));
              reply(Reply(base::json::Value(std::move(**done))));
            });
      },
      State<platform::Paths>{"app"}, State<AnalyticsEndpoints>{"analytics"}, Arg<std::string>{"receiptId"});
}

}  // namespace

void register_install_receipt_commands(commands::CommandRegistry& registry) {
  registry.bind("get_distribution_channel", &bind_get_distribution_channel);
  registry.bind("get_install_launch_receipt", &bind_get_install_launch_receipt);
  registry.bind("submit_install_telemetry", &bind_submit_install_telemetry);
}

}  // namespace kivo::app
