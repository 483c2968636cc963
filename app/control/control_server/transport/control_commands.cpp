/*
 * Connects the window's control-connection commands to the transport and assembles the services
 * that control sessions use. Each command handler unpacks its arguments and managed state, calls
 * one transport or settings function, and turns an error text into a failed reply. Commands that
 * need the wider application get a fresh ControlServerContext from context_for, which in turn
 * calls control_session_services; that function also hooks the application's events to the
 * process-wide hub. Only switching the connection on or off leaves the calling thread for the
 * blocking pool.
 */
#include "app/control/control_server/transport/control_commands.h"

#include <mutex>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/control/control_server/control_catalog.h"
#include "app/control/control_server/control_state.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/voice_setup/session_events/session_events.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "platform/native_events.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;

// Built anew for each command. The context holds plain pointers to the paths and the switching
// state, so both must outlive whatever the context is handed to.
ControlServerContext context_for(const commands::AppHandle& handle, platform::Paths& paths,
                                 VoiceSwitching& switching) {
  ControlServerContext context{&paths, &switching, session_events(handle)};
  context.session = control_session_services(handle);
  // Without a managed ControlServices the context keeps its own default clock and limits.
  if (const auto* services = handle.try_state<ControlServices>()) {
    context.clock = services->clock;
    context.limits = services->limits;
  }
  return context;
}

Outcome status_reply(const std::expected<ControlConnectionStatus, std::string>& status) {
  if (!status) return commands::fail(status.error());
  // The status is already serialised JSON, so it goes out as text instead of being parsed into a
  // value and written again.
  return Reply::text(control_connection_status_json(*status));
}

void bind_control_connection_status(const commands::CommandContext& context, commands::Invocation&& call) {
  // The descriptors after the lambda supply its parameters in the same order: Handle gives the
  // AppHandle, and each State or Arg gives the next one. Adding a parameter means adding its
  // descriptor at the same position.
  commands::run_immediate(
      "control_connection_status", context, std::move(call),
      [](const commands::AppHandle& handle, ControlTransport& transport, platform::Paths& paths, VoiceSwitching& switching) {
        return status_reply(read_connection_status(transport, context_for(handle, paths, switching)));
      },
      commands::Handle{}, commands::State<ControlTransport>{"transport"}, commands::State<platform::Paths>{"app"},
      commands::State<VoiceSwitching>{"switching"});
}

void bind_control_set_connection_enabled(const commands::CommandContext& context, commands::Invocation&& call) {
  // Uses run_task because the reply comes later, from the job's completion callback, and not from
  // the handler's return value.
  commands::run_task(
      "control_set_connection_enabled", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, ControlTransport& transport,
         platform::Paths& paths, VoiceSwitching& switching, bool enabled) {
        // File work and joining a stopping server's thread: on the blocking pool.
        reply.runtime().spawn_blocking(
            [&transport, control = context_for(handle, paths, switching), enabled] {
              // The context was built while the job was being queued, so this thread does not
              // touch the AppHandle. The transport is captured by reference and must outlive the
              // job.
              return set_control_connection_enabled(transport, control, enabled);
            },
            [reply](std::expected<std::expected<ControlConnectionStatus, std::string>, base::JobEnded> ended) {
              // Two layers of failure: the outer one means the job itself ended without a result,
              // the inner one is the command's own error and is handled by status_reply.
              if (!ended) return reply(commands::fail(ended.error().message));
              reply(status_reply(*ended));
            });
      },
      commands::Handle{}, commands::State<ControlTransport>{"transport"}, commands::State<platform::Paths>{"app"},
      commands::State<VoiceSwitching>{"switching"}, commands::Arg<bool>{"enabled"});
}

void bind_control_begin_pairing(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_begin_pairing", context, std::move(call),
      [](ControlTransport& transport) -> Outcome {
        auto offer = begin_control_pairing(transport);
        if (!offer) return commands::fail(offer.error());
        // The offer is moved into a JSON value, whereas the status and settings replies pass on
        // finished text.
        return Reply(base::json::Value(*std::move(offer)));
      },
      commands::State<ControlTransport>{"transport"});
}

void bind_control_approve_pairing(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_approve_pairing", context, std::move(call),
      [](ControlTransport& transport, const std::string& request_id, bool allow) -> Outcome {
        auto approved = approve_control_pairing(transport, request_id, allow);
        if (!approved) return commands::fail(approved.error());
        // An empty reply signals success for both answers; denying a request with allow set to
        // false is not an error.
        return Reply();
      },
      commands::State<ControlTransport>{"transport"}, commands::Arg<std::string>{"requestId"},
      commands::Arg<bool>{"allow"});
}

void bind_control_revoke_client(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_revoke_client", context, std::move(call),
      [](const commands::AppHandle& handle, ControlTransport& transport, platform::Paths& paths, VoiceSwitching& switching,
         const std::string& client_id) -> Outcome {
        // Takes the full context, unlike the pairing commands, which work on the transport alone.
        auto revoked = revoke_control_client(transport, context_for(handle, paths, switching), client_id);
        if (!revoked) return commands::fail(revoked.error());
        return Reply();
      },
      commands::Handle{}, commands::State<ControlTransport>{"transport"}, commands::State<platform::Paths>{"app"},
      commands::State<VoiceSwitching>{"switching"}, commands::Arg<std::string>{"clientId"});
}

void bind_control_get_settings(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_get_settings", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        // Needs only the paths, so the saved settings can be read without the transport state.
        auto text = control_settings_text(paths);
        if (!text) return commands::fail(text.error());
        return Reply::text(*std::move(text));
      },
      commands::State<platform::Paths>{"app"});
}

}  // namespace

std::shared_ptr<const ControlSessionServices> control_session_services(const commands::AppHandle& handle) {
  // The application's events reach the sessions and the broadcast through the process's hub.
  static std::once_flag forwarding;
  // This function runs for every context that is built. Without the once flag each run would add
  // three more listeners, and one event would notify the hub many times over.
  std::call_once(forwarding, [] {
    platform::shell::listen_native("control-state-changed",
                                   [](const base::json::Value&) { control_event_hub().notify(ControlNotice::kState); });
    platform::shell::listen_native("control-catalog-changed",
                                   [](const base::json::Value&) { control_event_hub().notify(ControlNotice::kCatalog); });
    platform::shell::listen_native("control-catalog-dirty", [](const base::json::Value&) {
      control_event_hub().notify(ControlNotice::kCatalogDirty);
    });
  });
  auto services = std::make_shared<ControlSessionServices>();
  services->actions = control_action_services(handle);
  // The managed flag is shared with the rest of the application, so a monitor job started
  // elsewhere is visible to the sessions too.
  if (auto* runtime = handle.try_state<ControlActionRuntime>()) {
    services->monitor_job = runtime->monitor_job;
  } else {
    // Static, so that all services built without a managed runtime share one flag. A new flag per
    // call would hide one session's monitor job from another.
    static const auto own = std::make_shared<std::atomic<bool>>(false);
    services->monitor_job = own;
  }
  const base::Clock* clock = services->actions.control.clock;
  // The builders below capture these copies and not the services object. Capturing the shared
  // services pointer in a function stored inside it would form a cycle that is never freed.
  const std::shared_ptr<LiveVoice> live = services->actions.control.live;
  SoundboardState* soundboard = services->actions.soundboard;
  SituationState* situations = services->actions.situations;
  const platform::Paths paths = services->actions.control.paths;
  // The builder stays empty when a part is absent, so callers must test it before calling. The
  // live voice is kept alive by the captured shared pointer; the soundboard is a plain pointer and
  // must outlive the services.
  if (clock && live && soundboard != nullptr) {
    services->build_state = [live, clock, soundboard] { return build_control_state(*live, *soundboard); };
  }
  if (clock && live && situations != nullptr) {
    // The paths are captured by value, so the builder does not depend on the lifetime of the
    // services it was made from.
    services->build_catalog = [live, situations, paths] {
      return build_control_catalog(*live, *situations, paths);
    };
  }
  return services;
}

// Every name here is repeated in its handler's run_immediate or run_task call, so a rename has to
// touch both places.
void register_control_connection_commands(commands::CommandRegistry& registry) {
  registry.bind("control_connection_status", &bind_control_connection_status);
  registry.bind("control_set_connection_enabled", &bind_control_set_connection_enabled);
  registry.bind("control_begin_pairing", &bind_control_begin_pairing);
  registry.bind("control_approve_pairing", &bind_control_approve_pairing);
  registry.bind("control_revoke_client", &bind_control_revoke_client);
  registry.bind("control_get_settings", &bind_control_get_settings);
}

}  // namespace kivo::app
