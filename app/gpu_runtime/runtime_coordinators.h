#pragma once
// The managed states that serialise work on the optional GPU runtime package, as the application
// run creates them: no download or installation running; no users and no change in progress.
//
// Thread-safe: each keeps its fields behind its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

class RuntimeUseGuard;

struct RuntimeMutationCoordinator {
  base::PoisonMutex<RuntimeMutation> inner;

  // One more runtime user while no change is in progress (the count stays at its largest value
  // rather than wrap); none while a change runs.
  static std::optional<RuntimeUseGuard> try_begin_use(std::shared_ptr<RuntimeMutationCoordinator> coordinator);
};

// One runtime user; ends the use when released or dropped.
class RuntimeUseGuard {
 public:
  explicit RuntimeUseGuard(std::shared_ptr<RuntimeMutationCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  RuntimeUseGuard(RuntimeUseGuard&& other) noexcept = default;
  RuntimeUseGuard& operator=(RuntimeUseGuard&& other) noexcept;
  RuntimeUseGuard(const RuntimeUseGuard&) = delete;
  RuntimeUseGuard& operator=(const RuntimeUseGuard&) = delete;
  ~RuntimeUseGuard() { release(); }

 private:
  friend void release_runtime_use(RuntimeUseGuard guard);
  void release() noexcept;
  std::shared_ptr<RuntimeMutationCoordinator> coordinator_;
};

// One user fewer (not below zero), then the guard's reference is dropped.
void release_runtime_use(RuntimeUseGuard guard);

}  // namespace kivo::app
