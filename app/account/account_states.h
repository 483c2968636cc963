#pragma once
// The account's managed states as the application run creates them: no pending token, no
// sign-in hand-off running, no pending community effect request.
//
// Thread-safe: each keeps its value behind its own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct PendingAuthToken {
  base::PoisonMutex<std::optional<std::string>> token;
};

struct SignInHandoff {
  std::string state;
};

struct SignInHandoffState {
  base::PoisonMutex<std::optional<SignInHandoff>> running;
};

// A community effect the window is asked to open: a catalogue id and its published revision.
struct CommunityEffectOpenRequest {
  std::string catalogueId;
  std::uint32_t revision = 0;

  // {"catalogueId":…,"revision":…}
  std::string to_json() const;
};

struct PendingCommunityEffectOpen {
  base::PoisonMutex<std::optional<CommunityEffectOpenRequest>> request;
};

}  // namespace kivo::app
