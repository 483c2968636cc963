#pragma once
// The browser sign-in hand-off: the program makes a random public id and a secret verifier,
// registers both with the maker's sign-in service and polls it until the browser session that
// carries the id has signed in; the token then waits as the pending auth token for the page.
//
//   auto started = begin_signin_handoff(handoffs, endpoints);            // the reply for the page
//   if (started && started->registration)
//     runtime.post_blocking([=] { register_signin_handoff(handoffs, endpoints, *started->registration); });
//   HandoffPollReply polled = poll_signin_handoff(handoffs, pending, endpoints);   // blocking
//
// The sign-in origin is a build value; without one the registration sends nothing and the hand-off
// becomes unavailable ("unavailable"). Expiries are on the endpoints' monotonic clock. The verifier
// travels only in request bodies and is never logged or returned to the page.
//
// Thread-safe: the state's lock is held only for short inspections and replacements, never across
// a request; a result is applied only while the state still holds the hand-off with the same id.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/account/sign_in/account_states.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"

namespace kivo::app {

// Where the account's requests go and how; a managed state.
struct AccountEndpoints {
  std::string signin_origin{};  // "https://host[:port]"; empty: nothing is sent
  base::HttpClientOptions client_options{};
  const base::Clock* clock = nullptr;  // null: the real clock

  const base::Clock& time() const { return clock != nullptr ? *clock : base::real_clock(); }
  // The origin this build was configured with (KIVO_ACCOUNT_ORIGIN).
  static AccountEndpoints from_build();
};

inline constexpr std::string_view kHandoffRandomFailure = "[HANDOFF_RANDOM] no secure randomness";
inline constexpr std::chrono::seconds kHandoffStartLifetime{900};

// Fills `out` from the system's secure random source: getrandom, then /dev/urandom.
using RandomSource = std::function<bool(std::span<std::uint8_t> out)>;
bool system_random_bytes(std::span<std::uint8_t> out);

// Four characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" from the verifier: SHA-256 of the
// verifier, written as lower-case hex after "kivo-handoff-match/v1:", hashed again; byte i AND 31.
std::string handoff_match_code(std::string_view verifier);
// The four characters for the first four bytes of the second digest.
std::string match_code_from_digest(std::span<const std::uint8_t> digest);

// KIVO_DISABLE_SIGNIN_HANDOFF's value, trimmed, is exactly "1", "on", "yes" or "true".
bool signin_handoff_disabled(const char* value);

// A Retry-After value in milliseconds: visible ASCII or tabs only, trimmed, one optional "+",
// decimal digits within 64 bits; seconds capped at 300, 0 raised to 1. None otherwise.
std::optional<std::uint64_t> retry_after_ms(std::string_view header);

struct HandoffStartReply {
  std::string status{};  // "active", "disabled"
  std::optional<std::string> handoff_id{};
  std::optional<std::string> match_code{};
  bool reused = false;
  // {"status","handoffId","matchCode","reused","signinOrigin":null}
  std::string to_json() const;
};

struct HandoffPollReply {
  std::string status{};
  std::optional<std::string> token{};
  std::optional<std::string> reason{};
  std::optional<std::uint64_t> retry_after_ms{};
  std::optional<std::string> completion{};
  // {"status","token","reason","retryAfterMs","completion"}
  std::string to_json() const;
};

// What a registration or a cancel request carries, copied out of the state.
struct HandoffRegistration {
  std::string origin{};
  std::string handoff_id{};
  std::string verifier{};
};

struct HandoffStart {
  HandoffStartReply reply{};
  std::optional<HandoffRegistration> registration{};  // the registration to start, for a new hand-off
};

// The start of a hand-off: the switch-off variable, reuse of a live one with more than 240 s
// left for the same origin, or a new one in phase registering for 900 s. A switched-off start
// marks a browser sign-in as open for 900 s (auth links are then expected). Fails with
// kHandoffRandomFailure, the state unchanged.
std::expected<HandoffStart, std::string> begin_signin_handoff(SignInHandoffState& state,
                                                              const AccountEndpoints& endpoints,
                                                              const char* disable_value,
                                                              const RandomSource& random = system_random_bytes);

// The registration request (one resend 1.5 s after a transport failure), applied to the state
// when it still holds that hand-off. Blocks; run it on a blocking thread.
void register_signin_handoff(SignInHandoffState& state, const AccountEndpoints& endpoints,
                             const HandoffRegistration& registration, std::stop_token stop = {});

// One poll (blocking when a request is sent); "complete" also sets the pending token.
HandoffPollReply poll_signin_handoff(SignInHandoffState& state, PendingAuthToken& pending,
                                     const AccountEndpoints& endpoints);

struct HandoffCancel {
  bool had_handoff = false;
  std::optional<HandoffRegistration> notify{};  // a registered hand-off: tell the service
};
// Takes the hand-off out and ends a switched-off sign-in's open mark.
HandoffCancel take_signin_handoff(SignInHandoffState& state);
// The cancel request; its answer and failures are ignored. Blocks.
void request_signin_handoff_cancel(const AccountEndpoints& endpoints, const HandoffRegistration& registration);

// Whether a browser sign-in this program started is open: a hand-off is held, or a switched-off
// start's mark has not passed.
bool browser_signin_open(SignInHandoffState& state, const base::Clock& clock);
// Ends a switched-off start's mark.
void end_linkless_signin(SignInHandoffState& state);

}  // namespace kivo::app
