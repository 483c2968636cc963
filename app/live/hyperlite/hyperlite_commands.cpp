/*
 * Puts the fast-voice functions behind named commands. Each binder has run_task supply the managed
 * state and arguments, builds a Setup from the managed services or the build's own values, and
 * moves it into a job on the blocking pool, whose outcome answer_from_pool turns into the reply.
 * Jobs carry their own copies of the setup and, where they need them, the paths, but refer to the
 * live voice and the clock, so these must outlive any queued job.
 */
#include "app/live/hyperlite/hyperlite_commands.h"

#include <memory>
#include <utility>

#include "app/inference/core_models/download_sources.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"

namespace kivo::app {
namespace {

using base::json::Value;
using commands::TaskReply;

// Answered when the pool reports that a job ended without a result; failures the job returned
// itself keep their own text.
inline constexpr std::string_view kHyperliteTaskFailedText =
    "[HYPERLITE_TASK_FAILED] Kivo couldn't finish this fast-voice request. Try again.";

// What one job needs: the activation side and the network side, both built from the same host and
// event sink so that they agree.
struct Setup {
  HyperliteContext context;
  HyperliteNetwork network;
};

Setup setup_for(const commands::AppHandle& handle, const platform::Paths& paths) {
  const auto* services = handle.try_state<HyperliteServices>();
  const std::string host =
      services != nullptr && services->cdn_host ? *services->cdn_host : download_sources_from_build().cdn_host;
  EventSink events = session_events(handle);
  Setup setup{HyperliteContext{paths, catalogue_download_origin(host), events}, HyperliteNetwork{}};
  // Without a host the origin stays unset, which is how the network functions recognise that they
  // must not request anything. downloads_available follows the same test, so the window and the
  // downloads give the same answer.
  if (!host.empty()) setup.network.request_origin = "https://" + host;
  setup.context.downloads_available = !host.empty();
  if (services != nullptr) {
    setup.network.downloads = services->downloads;
    setup.context.loader = services->loader;
  }
  // Has to follow the copy of the managed services, which replaces the whole downloads value and
  // would wipe a sink set earlier. A sink the services brought along is kept.
  if (!setup.network.downloads.emit) setup.network.downloads.emit = events;
  return setup;
}

// Runs `job` (returning expected<Value, string>) on the blocking pool and answers its outcome.
template <class Job>
void answer_from_pool(TaskReply reply, Job job) {
  // The result has two layers: the outer one fails when the job ended without returning, the inner
  // one when the function reported an error. Each of the three paths replies once, and the
  // completion holds its own copy of the reply because the binder has returned by then.
  reply.runtime().spawn_blocking(std::move(job), [reply](std::expected<std::expected<Value, std::string>, base::JobEnded> ended) {
    if (!ended) return reply(commands::fail(kHyperliteTaskFailedText));
    if (!*ended) return reply(commands::fail(ended->error()));
    reply(commands::Reply(std::move(**ended)));
  });
}

// Fits functions that return nothing on success to answer_from_pool: success becomes a default
// Value, an error passes through unchanged.
std::expected<Value, std::string> null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Value();
}

void bind_get_hyperlite_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "get_hyperlite_status", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths) {
        // The setup is built in the capture list, so it is made before the job is queued, while
        // the handle is still at hand; the job itself does not keep the handle.
        answer_from_pool(std::move(reply), [&live, setup = setup_for(handle, paths)]() -> std::expected<Value, std::string> {
          return hyperlite_status_json(live, setup.context);
        });
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<platform::Paths>{"app"});
}

void bind_check_hyperlite_models_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "check_hyperlite_models_status", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        // Capturing the reference by name copies the paths, so this job does not depend on the
        // managed object.
        answer_from_pool(std::move(reply), [paths, setup = setup_for(handle, paths)] {
          return check_hyperlite_models_status(paths, setup.network);
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

void bind_activate_hyperlite_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "activate_hyperlite_voice", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, platform::Paths& paths,
         std::string id) {
        answer_from_pool(std::move(reply), [&live, &clock, setup = setup_for(handle, paths), id = std::move(id)] {
          // The ticket lives until the job returns, so the selection stays marked as pending
          // through the load, the commit and the deferred start, and the mark also ends with a
          // failed activation.
          PendingVoiceTicket ticket = mark_voice_selection_pending(live.state().pending_voice, setup.context.events,
                                                                   VoiceTarget{VoiceTarget::Kind::kHyperlite, id});
          auto status = run_hyperlite_activation(live, setup.context, id);
          // Deferred audio starts after a successful activation and not otherwise, since a failed
          // one has put no new voice in place.
          if (status) start_deferred_audio(live, clock, setup.context.events);
          return status;
        });
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"voiceId"});
}

void bind_unload_hyperlite_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "unload_hyperlite_voice", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths) {
        // Unlike activation, this marks no pending selection and starts no deferred audio.
        answer_from_pool(std::move(reply), [&live, setup = setup_for(handle, paths)] {
          return unload_hyperlite_voice(live, setup.context);
        });
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<platform::Paths>{"app"});
}

void bind_refresh_beatrice_catalogue(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "refresh_beatrice_catalogue", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        answer_from_pool(std::move(reply), [paths, setup = setup_for(handle, paths)]() -> std::expected<Value, std::string> {
          auto refreshed = refresh_catalogue_from_network(paths, setup.context.download_origin, setup.network);
          if (!refreshed) return std::unexpected(std::move(refreshed.error()));
          // The reply is a boolean: true when a new catalogue was stored, false when the last
          // attempt was too recent and nothing was requested.
          return Value(*refreshed);
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

void bind_download_hyperlite_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "download_hyperlite_voice", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string id) {
        answer_from_pool(std::move(reply), [paths, setup = setup_for(handle, paths), id = std::move(id)] {
          // The download origin is passed for reading the catalogue, while the network value
          // carries the origin that requests go to.
          return null_or(download_hyperlite_voice(paths, setup.context.download_origin, setup.network, id));
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"voiceId"});
}

void bind_prepare_onboarding_voice_models(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "prepare_onboarding_voice_models", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        answer_from_pool(std::move(reply), [paths, setup = setup_for(handle, paths)] {
          return null_or(prepare_onboarding_voice_models(paths, setup.context.download_origin, setup.network));
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

void bind_download_hyperlite_models(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "download_hyperlite_models", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        answer_from_pool(std::move(reply), [paths, setup = setup_for(handle, paths)] {
          // Needs no download origin because the pack's files come from built-in pins and not from
          // the catalogue.
          return null_or(download_hyperlite_models(paths, setup.network));
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

}  // namespace

// Every name here appears a second time in its binder's run_task call; change the two together.
void register_hyperlite_commands(commands::CommandRegistry& registry) {
  registry.bind("get_hyperlite_status", &bind_get_hyperlite_status);
  registry.bind("check_hyperlite_models_status", &bind_check_hyperlite_models_status);
  registry.bind("activate_hyperlite_voice", &bind_activate_hyperlite_voice);
  registry.bind("unload_hyperlite_voice", &bind_unload_hyperlite_voice);
  registry.bind("refresh_beatrice_catalogue", &bind_refresh_beatrice_catalogue);
  registry.bind("download_hyperlite_voice", &bind_download_hyperlite_voice);
  registry.bind("prepare_onboarding_voice_models", &bind_prepare_onboarding_voice_models);
  registry.bind("download_hyperlite_models", &bind_download_hyperlite_models);
}

}  // namespace kivo::app
