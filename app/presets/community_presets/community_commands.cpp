/*
 * Connects four community preset commands to the functions that do the work, and turns their
 * results into replies. Taking a pending open request and confirming an install run as immediate
 * commands; preparing an install and sharing a preset go to the blocking pool and answer from a
 * completion callback. Prepare and confirm share the coordinator state, and confirm names its
 * installation by session id. Install errors travel as short codes that install_failure expands,
 * while sharing errors are passed on as text.
 */
#include "app/presets/community_presets/community_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/account/sign_in/account_states.h"
#include "app/base/commands/command_binding.h"
#include "app/presets/community_presets/community_install.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/presets/community_presets/community_share.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

Outcome install_failure(std::string_view code) {
  auto value = community_install_error_value(code);
  // If the code cannot be turned into an error value, that second error is sent instead, so the
  // caller still gets a failure.
  if (!value) return commands::fail(value.error());
  return std::unexpected(std::move(*value));
}

void bind_take_pending_community_effect_open(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "take_pending_community_effect_open", context, std::move(call),
      [](PendingCommunityEffectOpen& pending) -> Outcome {
        std::optional<CommunityEffectOpenRequest> taken;
        {
          // A poisoned lock is taken over instead of being reported. The request is one optional
          // that is replaced as a whole, so it can still be read and cleared.
          auto locked = pending.request.lock();
          auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
          // Reading and clearing happen under the same lock, so a request is handed out once: of
          // two calls that race, the second finds nothing and gets the empty reply. The inner
          // scope releases the lock before the JSON is built.
          taken = std::exchange(*guard, std::nullopt);
        }
        if (!taken) return Reply();
        return Reply::text(taken->to_json());
      },
      State<PendingCommunityEffectOpen>{"pending"});
}

void bind_prepare_community_dsp_preset_install(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "prepare_community_dsp_preset_install", context, std::move(call),
      [](TaskReply reply, CommunityEndpoints& endpoints, platform::Paths& paths,
         CommunityInstallCoordinatorState& coordinator, std::string catalogue_id, std::uint32_t revision) {
        // The job outlives this call, so the id is moved into it. The endpoints, paths and
        // coordinator are captured by reference and must stay alive until the job has ended.
        reply.runtime().spawn_blocking(
            [&endpoints, &paths, &coordinator, catalogue_id = std::move(catalogue_id), revision] {
              return prepare_community_install(endpoints, paths, coordinator, catalogue_id, revision);
            },
            [reply](std::expected<std::expected<CommunityInstallPreparation, std::string>, base::JobEnded> done) {
              // The result has two layers. The outer error means the job itself did not finish and
              // carries a message; the inner one is an install code and needs install_failure. The
              // outer layer must be tested first, because *done is valid only after that.
              if (!done) return reply(commands::fail(done.error().message));
              if (!*done) return reply(install_failure(done->error()));
              reply(Reply::text((*done)->to_json()));
            });
      },
      State<CommunityEndpoints>{"endpoints"}, State<platform::Paths>{"app"},
      State<CommunityInstallCoordinatorState>{"coordinator"}, Arg<std::string>{"catalogueId"},
      Arg<std::uint32_t>{"revision"});
}

void bind_confirm_community_dsp_preset_install(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "confirm_community_dsp_preset_install", context, std::move(call),
      [](const base::Clock& clock, platform::Paths& paths, CommunityInstallCoordinatorState& coordinator,
         const std::string& session_id, const std::string& proposed_name) -> Outcome {
        // Works on the same coordinator that was passed to prepare_community_install, which is how
        // the session id can refer to an earlier preparation.
        auto done = confirm_community_install(paths, coordinator, session_id, proposed_name, clock);
        if (!done) return install_failure(done.error());
        return Reply::text(done->to_json());
      },
      State<const base::Clock>{"clock"}, State<platform::Paths>{"app"}, State<CommunityInstallCoordinatorState>{"coordinator"},
      Arg<std::string>{"installSessionId"}, Arg<std::string>{"proposedName"});
}

void bind_share_dsp_preset_to_community(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "share_dsp_preset_to_community", context, std::move(call),
      [](TaskReply reply, AccountSession& account, CommunityEndpoints& endpoints, platform::Paths& paths,
         std::string id) {
        // The token is copied and its lock released at once; signing out later does not touch this upload.
        std::optional<std::string> token = *base::hold(account.token);
        // The token stays optional on its way into the job, so a missing one is left for
        // share_preset_to_community to deal with.
        reply.runtime().spawn_blocking(
            [&endpoints, &paths, token = std::move(token), id = std::move(id)] {
              return share_preset_to_community(endpoints, paths, token, id);
            },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> done) {
              if (!done) return reply(commands::fail(done.error().message));
              // The inner error is sent as it stands, without install_failure, since it is not
              // handled as an install code.
              if (!*done) return reply(commands::fail(done->error()));
              reply(Reply::text(std::move(**done)));
            });
      },
      State<AccountSession>{"account"}, State<CommunityEndpoints>{"endpoints"}, State<platform::Paths>{"app"},
      Arg<std::string>{"id"});
}

}  // namespace

void register_community_presets_commands(commands::CommandRegistry& registry) {
  // Each name appears again in its bind function, where it is passed to run_immediate or run_task.
  // Change both together.
  registry.bind("take_pending_community_effect_open", &bind_take_pending_community_effect_open);
  registry.bind("prepare_community_dsp_preset_install", &bind_prepare_community_dsp_preset_install);
  registry.bind("confirm_community_dsp_preset_install", &bind_confirm_community_dsp_preset_install);
  registry.bind("share_dsp_preset_to_community", &bind_share_dsp_preset_to_community);
}

}  // namespace kivo::app
