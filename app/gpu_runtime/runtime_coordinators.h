#pragma once
// The managed states that serialise work on the optional GPU runtime package, as the application
// run creates them: no download or installation running; no users and no change in progress.
//
// Thread-safe: each keeps its fields behind its own lock.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct RuntimeDistributionJob {
  std::optional<std::string> running;  // the package being downloaded or installed
};

struct RuntimeDistributionCoordinator {
  base::PoisonMutex<RuntimeDistributionJob> inner;
};

struct RuntimeMutation {
  std::uint64_t users = 0;
  bool changing = false;
  std::optional<std::string> mutation_id;  // the UUID of the change in progress, while changing
};

struct RuntimeMutationCoordinator {
  base::PoisonMutex<RuntimeMutation> inner;
};

}  // namespace kivo::app
