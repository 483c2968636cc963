#pragma once
// One optional-runtime operation at a time: a download and installation, a preparation, a retry
// or a removal begins its record on the RuntimeDistributionCoordinator and holds the guard until
// it ends; the retry and the removal also hold a mutation of the RuntimeMutationCoordinator,
// which keeps runtime users out (and is refused while any runs).
//
//   auto guard = begin_runtime_operation(coordinator, &mutation, version, RuntimeOperation::distribution,
//                                        RuntimeStage::downloading_manifest);
//   if (!guard) return guard.error();                 // ALREADY_RUNNING, retryable
//   guard->set_stage(RuntimeStage::downloading_archive);
//   if (guard->cancellation().stop_requested()) ...   // raised by cancel_optional_runtime_operation
//   // the guard finishes the record when dropped
//
// Stage changes and finishes compare the record's operation id with the guard's, so the late call
// of an operation that already ended changes nothing. Every lock is held only for one look or
// change, never across a wait, a file operation or an event. Any thread.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/runtime_package/runtime_paths.h"

namespace kivo::app {

std::string_view runtime_operation_name(RuntimeOperation operation);
std::string_view runtime_stage_name(RuntimeStage stage);

// What the install command and the status reply on failure: a code and whether the same request
// may succeed when repeated.
struct RuntimeDistributionError {
  enum class Code : std::uint8_t {
    UNAVAILABLE,
    INVALID_CATALOG,
    ALREADY_RUNNING,
    NETWORK_UNAVAILABLE,
    DOWNLOAD_UNAVAILABLE,
    DOWNLOAD_REJECTED,
    CANCELLED,
    STORAGE_FAILURE,
    INSTALLATION_FAILED,
  };
  Code code = Code::UNAVAILABLE;
  bool retryable = false;

  std::string_view code_name() const;
  // {"code": ..., "retryable": ...}
  std::string serialize() const;
  friend bool operator==(const RuntimeDistributionError&, const RuntimeDistributionError&) = default;
};

class RuntimeOperationGuard {
 public:
  RuntimeOperationGuard(RuntimeDistributionCoordinator& coordinator, std::stop_source cancellation,
                        std::string operation_id);
  RuntimeOperationGuard(RuntimeOperationGuard&& other) noexcept;
  RuntimeOperationGuard& operator=(RuntimeOperationGuard&&) = delete;
  RuntimeOperationGuard(const RuntimeOperationGuard&) = delete;
  ~RuntimeOperationGuard() { finish(); }

  std::stop_token cancellation() const { return cancellation_.get_token(); }
  bool cancelled() const { return cancellation_.stop_requested(); }
  const std::string& operation_id() const { return operation_id_; }

  // Writes the stage while the record is still this operation's.
  void set_stage(RuntimeStage stage) const;
  // Empties the record while it is still this operation's; later calls do nothing.
  void finish();

 private:
  RuntimeDistributionCoordinator* coordinator_;
  std::stop_source cancellation_;
  std::string operation_id_;
};

// Begins an operation, or ALREADY_RUNNING (retryable) when one runs or when the start-up
// maintenance holds the runtime mutation (`mutation` may be null where there is none).
std::expected<RuntimeOperationGuard, RuntimeDistributionError> begin_runtime_operation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    std::string package_version, RuntimeOperation operation, RuntimeStage stage);

// A maintenance operation (retry, removal): the version must be a safe path segment
// (InvalidState, not retryable), then begin (AlreadyRunning, retryable).
std::expected<RuntimeOperationGuard, MaintenanceFailure> begin_maintenance_operation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    std::string_view package_version, RuntimeStage stage);

// Raises the running record's cancellation; false when nothing runs.
bool cancel_optional_runtime_operation(RuntimeDistributionCoordinator& coordinator);

// The running record as the status command shows it; none when nothing runs.
struct RuntimeOperationSnapshot {
  std::string package_version;
  RuntimeOperation operation = RuntimeOperation::distribution;
  RuntimeStage stage = RuntimeStage::downloading_manifest;
  bool cancel_requested = false;
};
std::optional<RuntimeOperationSnapshot> runtime_operation_snapshot(RuntimeDistributionCoordinator& coordinator);

// A change of the runtime (retry, removal) held against its users.
class RuntimeMutationGuard {
 public:
  RuntimeMutationGuard(RuntimeMutationCoordinator& coordinator, std::string mutation_id);
  RuntimeMutationGuard(RuntimeMutationGuard&& other) noexcept;
  RuntimeMutationGuard& operator=(RuntimeMutationGuard&&) = delete;
  RuntimeMutationGuard(const RuntimeMutationGuard&) = delete;
  ~RuntimeMutationGuard();
  const std::string& mutation_id() const { return mutation_id_; }

 private:
  friend void end_mutation(RuntimeMutationGuard& guard);
  RuntimeMutationCoordinator* coordinator_;
  std::string mutation_id_;
};

// Refused (AlreadyRunning, retryable) while a mutation runs or the runtime has users.
std::expected<RuntimeMutationGuard, MaintenanceFailure> try_begin_mutation(RuntimeMutationCoordinator& coordinator);
// Clears the mutation when it is still this guard's; later calls do nothing.
void end_mutation(RuntimeMutationGuard& guard);

}  // namespace kivo::app
