#pragma once
// The managed states that serialise work on the optional GPU runtime package, as the application
// run creates them: no operation running; no users and no change in progress.
//
// Thread-safe: each keeps its fields behind its own lock. The operations on them are in
// runtime_operations.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// The kind of the one running optional-runtime operation. JSON: the lower-case name.
enum class RuntimeOperation : std::uint8_t { distribution, preparation, maintenance };

// The step the running operation is in; the preparation's stages are its progress stages
// shifted by 3.
enum class RuntimeStage : std::uint8_t {
  downloading_manifest,
  downloading_archive,
  installing,
  resolving_device,
  provider_preflight,
  model_preflight,
  preparing_restart,
  verifying_repair,
  scheduling_removal,
};

struct RuntimeOperationRecord {
  std::string package_version;
  std::stop_source cancellation;  // raised by the cancel command; shared with the operation's guard
  std::string operation_id;       // a version-4 UUID drawn when the record is made
  RuntimeOperation operation = RuntimeOperation::distribution;
  RuntimeStage stage = RuntimeStage::downloading_manifest;
};

struct RuntimeDistributionCoordinator {
  base::PoisonMutex<std::optional<RuntimeOperationRecord>> inner;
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
