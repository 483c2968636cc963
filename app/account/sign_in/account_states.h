#pragma once
// The account's managed states as the application run creates them: no pending token, no
// sign-in hand-off running, no pending community effect request.
//
// Thread-safe: each keeps its value behind its own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// The signed-in account as this run knows it, owned by the application run and handed to the
// account's commands and to the families that act for the account.
struct AccountSession {
  // The account's token; none while nobody is signed in. Copied under the lock, never logged.
  base::PoisonMutex<std::optional<std::string>> token{};
  // The account's analytics identity (a UUID), when known.
  base::PoisonMutex<std::optional<std::string>> analytics_subject_id{};
};

struct PendingAuthToken {
  base::PoisonMutex<std::optional<std::string>> token{};
};

enum class HandoffPhase : std::uint8_t { kRegistering, kRegistered, kUnavailable };

// The browser sign-in this program started: a public id, a secret verifier (sent only to the
// sign-in service, never to the page or a log), the match code the user compares, the origin it
// was registered with and its expiry on the monotonic clock.
struct SignInHandoff {
  HandoffPhase phase = HandoffPhase::kRegistering;
  std::string unavailable_reason{};  // with kUnavailable: "network", "conflict", "rate_limited", ...
  std::string handoff_id{};
  std::string verifier{};
  std::string match_code{};
  std::string origin{};
  base::Clock::MonotonicTime expires_at{};
};

struct SignInHandoffState {
  base::PoisonMutex<std::optional<SignInHandoff>> running{};
  // While a browser sign-in was started without a hand-off (the hand-off switched off), auth links
  // are expected until this instant; a cancel or a cleared pending token ends it early.
  base::PoisonMutex<std::optional<base::Clock::MonotonicTime>> linkless_signin_until{};
};

// A community effect the window is asked to open: a catalogue id and its published revision.
struct CommunityEffectOpenRequest {
  std::string catalogueId;
  std::uint32_t revision = 0;

  // {"catalogueId":…,"revision":…}
  std::string to_json() const;
};

struct PendingCommunityEffectOpen {
  base::PoisonMutex<std::optional<CommunityEffectOpenRequest>> request{};
};

}  // namespace kivo::app
