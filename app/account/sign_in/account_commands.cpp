/*
 * Connects the front end's account command names to the functions that do the sign-in work, and
 * turns their results into replies. Each binder passes a lambda to run_immediate or run_task, and
 * the State and Arg entries after it supply the lambda's parameters in the same order. Token
 * validation and hand-off polling use run_task, so their reply is sent from the completion of a
 * blocking job. Starting and cancelling a hand-off answer without waiting for the job they may
 * spawn. The states are shared by reference: a token that submit_auth_code accepts is the one
 * peek_pending_auth_token returns later.
 */
#include "app/account/sign_in/account_commands.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "app/account/sign_in/account_token.h"
#include "app/account/sign_in/deep_link_actions.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/base/commands/command_binding.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::CommandContext;
using commands::Invocation;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

// Sent when a blocking job ends without delivering a value, so that the page still gets an answer
// to its call.
constexpr std::string_view kStoppedText = "This request stopped unexpectedly. Try again.";

// An absent text becomes JSON null, which the page can tell apart from an empty string.
base::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value(nullptr);
}

void bind_peek_pending_auth_token(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "peek_pending_auth_token", context, std::move(call),
      [](PendingAuthToken& pending) -> Outcome { return Reply(optional_text(peek_pending_auth_token(pending))); },
      State<PendingAuthToken>{"pending"});
}

void bind_clear_pending_auth_token(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "clear_pending_auth_token", context, std::move(call),
      [](PendingAuthToken& pending, SignInHandoffState& handoffs, std::string token) -> Outcome {
        // The token names which pending value to drop: the answer is false, and nothing changes,
        // when another token is pending. The hand-off state goes along because a successful clear
        // also ends a sign-in that was started without a hand-off.
        return Reply(base::json::Value(clear_pending_auth_token(pending, &handoffs, token)));
      },
      State<PendingAuthToken>{"pending"}, State<SignInHandoffState>{"handoffs"}, Arg<std::string>{"token"});
}

// Runs immediately because a pasted code is only parsed and stored here. The account is not signed
// in until validate_auth_token has accepted the returned token.
void bind_submit_auth_code(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "submit_auth_code", context, std::move(call),
      [](PendingAuthToken& pending, std::string code) -> Outcome {
        auto token = submit_auth_code(pending, code);
        if (!token) return commands::fail(token.error());
        return Reply(base::json::Value(std::move(*token)));
      },
      State<PendingAuthToken>{"pending"}, Arg<std::string>{"code"});
}

void bind_start_signin_handoff(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "start_signin_handoff", context, std::move(call),
      [runtime = context.runtime](SignInHandoffState& handoffs, AccountEndpoints& endpoints) -> Outcome {
        auto started = begin_signin_handoff(handoffs, endpoints, std::getenv("KIVO_DISABLE_SIGNIN_HANDOFF"));
        if (!started) return commands::fail(started.error());
        // A start may bring no registration, and a context may have no runtime; in both cases the
        // reply below is still sent and no job is spawned.
        if (started->registration && runtime != nullptr) {
          // The job holds references to the two states, so both must outlive it. Only the
          // registration is moved out of the start result, which leaves its reply intact for the
          // return below. The completion drops the job's result because the command's answer does
          // not depend on it.
          runtime->spawn_blocking(
              [&handoffs, &endpoints, registration = std::move(*started->registration)] {
                register_signin_handoff(handoffs, endpoints, registration);
                return true;
              },
              [](std::expected<bool, base::JobEnded>) {});
        }
        return Reply::text(started->reply.to_json());
      },
      State<SignInHandoffState>{"handoffs"}, State<AccountEndpoints>{"endpoints"});
}

void bind_poll_signin_handoff(const CommandContext& context, Invocation&& call) {
  commands::run_task(
      "poll_signin_handoff", context, std::move(call),
      [](TaskReply reply, SignInHandoffState& handoffs, PendingAuthToken& pending, AccountEndpoints& endpoints) {
        // The job yields finished JSON text, so the completion needs no access to the states and
        // only forwards the string.
        reply.runtime().spawn_blocking(
            [&handoffs, &pending, &endpoints] { return poll_signin_handoff(handoffs, pending, endpoints).to_json(); },
            [reply](std::expected<std::string, base::JobEnded> done) {
              if (!done) return reply(commands::fail(kStoppedText));
              reply(Reply::text(std::move(*done)));
            });
      },
      State<SignInHandoffState>{"handoffs"}, State<PendingAuthToken>{"pending"},
      State<AccountEndpoints>{"endpoints"});
}

void bind_cancel_signin_handoff(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "cancel_signin_handoff", context, std::move(call),
      [runtime = context.runtime](SignInHandoffState& handoffs, AccountEndpoints& endpoints) -> Outcome {
        // The hand-off is taken out of the shared state before the service is told. The cancel
        // therefore holds locally whether or not the later request succeeds, and the reply reports
        // only whether there was a hand-off to cancel.
        HandoffCancel cancel = take_signin_handoff(handoffs);
        if (cancel.notify && runtime != nullptr) {
          runtime->spawn_blocking(
              [&endpoints, registration = std::move(*cancel.notify)] {
                request_signin_handoff_cancel(endpoints, registration);
                return true;
              },
              [](std::expected<bool, base::JobEnded>) {});
        }
        return Reply(base::json::Value(cancel.had_handoff));
      },
      State<SignInHandoffState>{"handoffs"}, State<AccountEndpoints>{"endpoints"});
}

void bind_validate_auth_token(const CommandContext& context, Invocation&& call) {
  commands::run_task(
      "validate_auth_token", context, std::move(call),
      [](TaskReply reply, AccountEndpoints& endpoints, platform::Paths& paths, AccountSession& session, std::string token) {
        // Validation can sleep 1.25 s in total and make three requests of up to 5 s each, about 16
        // s at worst, so it must stay off the calling thread. The token is moved into the job
        // because validate_auth_token takes only a view, and the text has to live as long as the
        // job.
        reply.runtime().spawn_blocking(
            [&endpoints, &paths, &session, token = std::move(token)] {
              return validate_auth_token(token, endpoints, paths, session);
            },
            [reply](std::expected<std::expected<bool, std::string>, base::JobEnded> done) {
              // Two failures are nested here: the outer one means that the job itself ended early,
              // the inner one carries validate_auth_token's own message. The outer must be tested
              // first, since the inner exists only when the job finished.
              if (!done) return reply(commands::fail(kStoppedText));
              if (!*done) return reply(commands::fail(done->error()));
              reply(Reply(base::json::Value(true)));
            });
      },
      State<AccountEndpoints>{"endpoints"}, State<platform::Paths>{"app"}, State<AccountSession>{"session"},
      Arg<std::string>{"token"});
}

void bind_get_auth_token(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "get_auth_token", context, std::move(call),
      [](AccountSession& session) -> Outcome { return Reply(optional_text(get_auth_token(session))); },
      State<AccountSession>{"session"});
}

void bind_get_cached_analytics_identity(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "get_cached_analytics_identity", context, std::move(call),
      [](AccountSession& session) -> Outcome {
        auto identity = cached_analytics_identity_json(session);
        // The identity is already serialised JSON and is passed on as text; without one the reply
        // is empty.
        return identity ? Reply::text(std::move(*identity)) : Reply();
      },
      State<AccountSession>{"session"});
}

void bind_account_status_query(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "account_status_query", context, std::move(call),
      [](AccountSession& session) -> Outcome { return Reply(base::json::Value(account_signed_in(session))); },
      State<AccountSession>{"session"});
}

void bind_account_sign_out(const CommandContext& context, Invocation&& call) {
  commands::run_immediate(
      "account_sign_out", context, std::move(call),
      [](platform::Paths& paths, AccountSession& session) -> Outcome {
        auto signed_out = sign_out_account(paths, session);
        // A failure here means the session still holds its token, so the page must go on showing
        // the account as signed in.
        if (!signed_out) return commands::fail(signed_out.error());
        return Reply();
      },
      State<platform::Paths>{"app"}, State<AccountSession>{"session"});
}

}  // namespace

// Each name is repeated in the run_immediate or run_task call of its binder, so renaming a command
// means changing both places.
void register_account_commands(commands::CommandRegistry& registry) {
  registry.bind("peek_pending_auth_token", &bind_peek_pending_auth_token);
  registry.bind("clear_pending_auth_token", &bind_clear_pending_auth_token);
  registry.bind("submit_auth_code", &bind_submit_auth_code);
  registry.bind("start_signin_handoff", &bind_start_signin_handoff);
  registry.bind("poll_signin_handoff", &bind_poll_signin_handoff);
  registry.bind("cancel_signin_handoff", &bind_cancel_signin_handoff);
  registry.bind("validate_auth_token", &bind_validate_auth_token);
  registry.bind("get_auth_token", &bind_get_auth_token);
  registry.bind("get_cached_analytics_identity", &bind_get_cached_analytics_identity);
  registry.bind("account_status_query", &bind_account_status_query);
  registry.bind("account_sign_out", &bind_account_sign_out);
}

}  // namespace kivo::app
