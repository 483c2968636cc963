#pragma once
// The managed states of the soundboard shortcuts and situations, as the application run creates
// them: no shortcut registrations and not paused; no situation pools and no import running.
//
// Thread-safe: each state keeps its fields behind its own lock.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct SoundboardShortcutBindings {
  std::map<std::string, std::string> bindings;  // shortcut id -> bound control action
  std::set<std::string> held;                   // shortcuts currently held down
  bool paused = false;
};

struct SoundboardShortcuts {
  base::PoisonMutex<SoundboardShortcutBindings> inner;
};

struct SituationPools {
  std::map<std::string, std::vector<std::string>> pools;  // situation id -> sound ids
  bool import_running = false;
};

struct SituationState {
  base::PoisonMutex<SituationPools> inner;
};

}  // namespace kivo::app
