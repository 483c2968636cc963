#pragma once
// The managed states of the soundboard shortcuts and situations, as the application run creates
// them: no routes and no shortcut registrations, not paused; no situation pools and no import running.
//
// Thread-safe: each state keeps its fields behind its own lock.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// Used on every key event: which registered hotkey fires which binding.
struct ShortcutRouting {
  std::map<std::uint32_t, std::string> routes;  // hotkey id -> binding key
  std::set<std::uint32_t> held;                 // pressed and not yet released
  std::uint64_t generation = 0;                 // raised whenever routes are replaced

  void replace_routes(std::map<std::uint32_t, std::string> new_routes) {
    routes = std::move(new_routes);
    held.clear();
    ++generation;
  }
};

// Used by synchronisation and the commands that change sounds or bindings.
struct ShortcutRegistration {
  std::vector<std::string> errors;                  // of the last synchronisation
  std::map<std::uint32_t, std::string> registered;  // hotkey id -> combination held with the system
  bool paused = false;
};

inline constexpr std::string_view kGlobalShortcutsUnavailable =
    "Global soundboard shortcuts are unavailable in this desktop session.";

// The two halves, each behind its own lock. Lock order: registration, then the library lock
// (never taken while the library lock is held), then routing.
struct SoundboardShortcuts {
  base::PoisonMutex<ShortcutRouting> routing;
  base::PoisonMutex<ShortcutRegistration> registration;

  // The caller holds `registration`'s lock and not the library lock. No press is routed from here
  // on; without a global-shortcut facility in this session nothing is registered and the one
  // error says so.
  void sync_registrations(ShortcutRegistration& held_registration) {
    {
      auto locked = routing.lock();
      auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
      guard->replace_routes({});
    }
    held_registration.errors = {std::string(kGlobalShortcutsUnavailable)};
  }
};

struct SituationPools {
  std::map<std::string, std::vector<std::string>> pools;  // situation id -> sound ids
  bool import_running = false;
};

struct SituationState {
  base::PoisonMutex<SituationPools> inner;
};

}  // namespace kivo::app
