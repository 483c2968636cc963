#pragma once
// The account token: checked with the maker's sign-in service, then kept in the AccountSession and in the
// owner-only secret store ("<local state>/account/auth-token", folder 0700, file 0600) so that the
// account stays signed in across restarts. The analytics identity of the account lives in the
// "account" section of config.json. The token is never logged and never written anywhere else.
//
//   auto checked = validate_auth_token(token, endpoints, paths, session);   // blocking, up to 3 tries
//   if (checked) ...                    // signed in; get_auth_token(session) returns it
//   restore_account_state(paths, session);   // a setup step: both fields from what was stored
//
// Thread-safe: each AccountSession field has its own short-held lock; no lock is held across a request.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/sign_in/account_states.h"
#include "app/account/sign_in/signin_handoff.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kAuthRejectedText =
    "[AUTH_TOKEN_REJECTED] Kivo couldn't verify this sign-in. Sign in again and try once more.";
inline constexpr std::string_view kAuthUnavailableText =
    "[AUTH_CHECK_UNAVAILABLE] Kivo couldn't reach the sign-in service. Check your connection and try again.";
inline constexpr std::string_view kAuthInvalidText =
    "[AUTH_RESPONSE_INVALID] Kivo couldn't finish sign-in right now. Try again.";

enum class TokenCheckOutcome { kValid, kRejected, kUnavailable, kInvalid };

// One validation request's outcome: GET "/api/desktop-auth/validate" with "authorization: Bearer
// <token>", 5 s for the whole request.
TokenCheckOutcome check_auth_token_once(std::string_view token, const AccountEndpoints& endpoints);

// Up to three checks after waits of 0, 250 and 1000 ms on the endpoints' clock; a valid token
// becomes the account token. Failures: "Empty auth token" and the three texts above. Without a
// sign-in origin nothing is sent and the answer is the unavailable text.
std::expected<bool, std::string> validate_auth_token(std::string_view token, const AccountEndpoints& endpoints,
                                                     const platform::Paths& paths, AccountSession& session);

// Makes `token` the account token: the session, the secret store, and the analytics identity cleared
// in both. A storage failure is logged as a warning; the token then stays for this run.
void set_authenticated_account(std::string_view token, const platform::Paths& paths, AccountSession& session);

// "<local state>/account"; none when the local state folder is unknown.
std::optional<std::filesystem::path> account_secret_dir(const platform::Paths& paths);
// The stored token; none when nothing (readable, owner-only) is stored.
std::optional<std::string> read_stored_account_token(const platform::Paths& paths);

// The setup step: the token from the secret store, the analytics identity from config.json when
// its contract version is 1 and the trimmed text is a UUID.
void restore_account_state(const platform::Paths& paths, AccountSession& session);

std::optional<std::string> get_auth_token(AccountSession& session);

// Whether a validated account token is held (signed in now or restored from the secret store).
bool account_signed_in(AccountSession& session);

inline constexpr std::string_view kSignOutFailedText =
    "Kivo couldn't sign out of this account right now. Try again.";

// Forgets the account token: the secret-store file is removed first, then the token in the session,
// so a failure to remove the file leaves the account signed in rather than signed in again at the
// next start. Nothing stored is an immediate success.
std::expected<void, std::string> sign_out_account(const platform::Paths& paths, AccountSession& session);
// {"analyticsSubjectId","identityContractVersion":1}, or none.
std::optional<std::string> cached_analytics_identity_json(AccountSession& session);

}  // namespace kivo::app
