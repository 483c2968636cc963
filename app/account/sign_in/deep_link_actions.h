#pragma once
// Links of the program's "kivorvc" scheme: a strict grammar, a named reason for every refusal, and
// for an accepted link a pending value (kept until the page takes it) plus an event to the page.
//
//   kivorvc://auth?token=<token>                        the account token after a browser sign-in
//   kivorvc://community/effects/<catalogue id>?revision=<n>   open a community effect
//
//   auto url = kivo::base::parse_url(text);
//   handle_deep_link_action(targets, *url);     // logs a refusal, else pending value + event
//   auto token = submit_auth_code(pending, "  'abc…'  ");   // a pasted link or bare token
//
// An auth link is acted on only while a browser sign-in this program started is open (a hand-off
// is held, or a switched-off start's mark has not passed): otherwise any web page could sign the
// program into an account of its choosing. Such a link is refused as "unsolicited_auth_link";
// pasted codes are the user's own and stay accepted.
//
// Thread-safe: the pending states have their own short-held locks; links are handled on the thread
// that delivers them.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/sign_in/account_states.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/url.h"

namespace kivo::app {

enum class DeepLinkRejection : std::uint8_t {
  kUnsupportedScheme,
  kCredentialsNotAllowed,
  kPortNotAllowed,
  kFragmentNotAllowed,
  kUnsupportedAction,
  kInvalidPath,
  kInvalidQuery,
  kInvalidAuthToken,
  kInvalidCatalogueId,
  kInvalidRevision,
};

// "unsupported_scheme", "credentials_not_allowed", ..., "invalid_revision".
std::string_view rejection_name(DeepLinkRejection rejection);

struct AuthTokenAction {
  std::string token{};
};
using DeepLinkAction = std::variant<AuthTokenAction, CommunityEffectOpenRequest>;

std::expected<DeepLinkAction, DeepLinkRejection> parse_deep_link_action(const base::Url& url);

// The revision (decimal, one optional "+", 1..2^32-1) is checked first, then the id (3 to 128
// ASCII letters, digits, ".", "-", "_", starting and ending with a letter or digit).
std::expected<CommunityEffectOpenRequest, DeepLinkRejection> validate_catalogue_id(std::string_view catalogue_id,
                                                                                  std::string_view revision);

// What handling a link touches; a missing state is skipped, the event still goes out.
struct DeepLinkTargets {
  PendingAuthToken* pending_token = nullptr;
  PendingCommunityEffectOpen* pending_effect = nullptr;
  SignInHandoffState* handoffs = nullptr;
  const base::Clock* clock = nullptr;  // null: the real clock
  std::function<void()> reveal_window;
  std::function<void(std::string event, base::json::Value payload)> emit;
};

void handle_deep_link_action(const DeepLinkTargets& targets, const base::Url& url);

// A pasted code: quotes and white space around it removed; "kivorvc:" links read by the grammar,
// other text as a bare token (20+ of letters, digits and "+-./=_~"). Sets the pending token.
// Failure: "[AUTH_CODE_INVALID] " + a reason name.
std::expected<std::string, std::string> submit_auth_code(PendingAuthToken& pending, std::string_view code);

std::optional<std::string> peek_pending_auth_token(PendingAuthToken& pending);
// True when `token` was pending (byte for byte) and is now cleared; that also ends a switched-off
// browser sign-in's wait for its link.
bool clear_pending_auth_token(PendingAuthToken& pending, SignInHandoffState* handoffs, std::string_view token);

}  // namespace kivo::app
