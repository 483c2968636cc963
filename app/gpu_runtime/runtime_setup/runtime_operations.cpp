/*
 * Implements the exclusive slot for optional-runtime work and the separate lock that keeps runtime
 * users out during a change. Beginning an operation writes a record with a fresh id and stop
 * source into the coordinator, and the returned guard keeps its own copy of both. Through them a
 * cancel request from another caller reaches the running work, and the guard can tell its own
 * record from a later one. Mutation guards follow the same pattern on the second coordinator. Both
 * kinds of guard release their slot on destruction, and a moved-from guard releases nothing.
 */
#include "app/gpu_runtime/runtime_setup/runtime_operations.h"

#include <utility>

#include <fmt/format.h>

#include "kivo-base/poison_mutex.h"
#include "kivo-base/uuid.h"

namespace kivo::app {

std::string_view runtime_operation_name(RuntimeOperation operation) {
  switch (operation) {
    case RuntimeOperation::distribution: return "distribution";
    case RuntimeOperation::preparation: return "preparation";
    case RuntimeOperation::maintenance: return "maintenance";
  }
  // Reached only by a value outside the cases above, since the switch has no default branch.
  return "distribution";
}

std::string_view runtime_stage_name(RuntimeStage stage) {
  switch (stage) {
    case RuntimeStage::downloading_manifest: return "downloading_manifest";
    case RuntimeStage::downloading_archive: return "downloading_archive";
    case RuntimeStage::installing: return "installing";
    case RuntimeStage::resolving_device: return "resolving_device";
    case RuntimeStage::provider_preflight: return "provider_preflight";
    case RuntimeStage::model_preflight: return "model_preflight";
    case RuntimeStage::preparing_restart: return "preparing_restart";
    case RuntimeStage::verifying_repair: return "verifying_repair";
    case RuntimeStage::scheduling_removal: return "scheduling_removal";
  }
  return "downloading_manifest";
}

std::string_view RuntimeDistributionError::code_name() const {
  switch (code) {
    case Code::UNAVAILABLE: return "UNAVAILABLE";
    case Code::INVALID_CATALOG: return "INVALID_CATALOG";
    case Code::ALREADY_RUNNING: return "ALREADY_RUNNING";
    case Code::NETWORK_UNAVAILABLE: return "NETWORK_UNAVAILABLE";
    case Code::DOWNLOAD_UNAVAILABLE: return "DOWNLOAD_UNAVAILABLE";
    case Code::DOWNLOAD_REJECTED: return "DOWNLOAD_REJECTED";
    case Code::CANCELLED: return "CANCELLED";
    case Code::STORAGE_FAILURE: return "STORAGE_FAILURE";
    case Code::INSTALLATION_FAILED: return "INSTALLATION_FAILED";
  }
  return "UNAVAILABLE";
}

std::string RuntimeDistributionError::serialize() const {
  // Doubled braces are literal braces for fmt. A busy error gives
  // {"code":"ALREADY_RUNNING","retryable":true}. The code needs no JSON escaping because
  // code_name() returns only capital letters and underscores.
  return fmt::format(R"({{"code":"{}","retryable":{}}})", code_name(), retryable);
}

RuntimeOperationGuard::RuntimeOperationGuard(RuntimeDistributionCoordinator& coordinator,
                                             std::stop_source cancellation, std::string operation_id)
    : coordinator_(&coordinator), cancellation_(std::move(cancellation)), operation_id_(std::move(operation_id)) {}

// The source loses its coordinator pointer, so its destructor does nothing. Otherwise, handing a
// guard to the caller would empty the record of an operation that is still running.
RuntimeOperationGuard::RuntimeOperationGuard(RuntimeOperationGuard&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, nullptr)),
      cancellation_(std::move(other.cancellation_)),
      operation_id_(std::move(other.operation_id_)) {}

void RuntimeOperationGuard::set_stage(RuntimeStage stage) const {
  if (!coordinator_) return;
  auto record = hold(coordinator_->inner);
  if (record->has_value() && (*record)->operation_id == operation_id_) (*record)->stage = stage;
}

void RuntimeOperationGuard::finish() {
  if (!coordinator_) return;
  // The pointer is cleared before the record is touched, which turns a second finish(), such as
  // the destructor's after an explicit call, into an early return.
  auto record = hold(std::exchange(coordinator_, nullptr)->inner);
  if (record->has_value() && (*record)->operation_id == operation_id_) record->reset();
}

std::expected<RuntimeOperationGuard, RuntimeDistributionError> begin_runtime_operation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    std::string package_version, RuntimeOperation operation, RuntimeStage stage) {
  const RuntimeDistributionError busy{RuntimeDistributionError::Code::ALREADY_RUNNING, true};
  // This lock is held until the function returns, so the busy check and the write of the new
  // record are one step and two callers cannot both begin.
  auto record = hold(coordinator.inner);
  if (record->has_value()) return std::unexpected(busy);
  if (mutation) {
    // The start-up maintenance holds only the mutation while it purges downloads and orphan
    // versions: an install begun meanwhile could lose its files to it.
    auto held = hold(mutation->inner);
    // The mutation is only looked at, not taken. Its lock ends with this block, while the record's
    // lock stays held.
    if (held->changing) return std::unexpected(busy);
  }
  RuntimeOperationRecord fresh;
  fresh.package_version = std::move(package_version);
  fresh.operation_id = base::uuid_v4();
  fresh.operation = operation;
  fresh.stage = stage;
  // Built before the record is moved away, because it copies the id and the stop source from it.
  // The copied stop source shares its stop state with the record's, so a stop requested on either
  // shows in both.
  RuntimeOperationGuard guard(coordinator, fresh.cancellation, fresh.operation_id);
  *record = std::move(fresh);
  return guard;
}

std::expected<RuntimeOperationGuard, MaintenanceFailure> begin_maintenance_operation(
    RuntimeDistributionCoordinator& coordinator, RuntimeMutationCoordinator* mutation,
    std::string_view package_version, RuntimeStage stage) {
  // Checked before anything is begun, so a rejected version leaves no record behind.
  if (!is_safe_runtime_version_segment(package_version)) {
    return std::unexpected(MaintenanceFailure{false, RuntimeMaintenanceCode::InvalidState});
  }
  auto guard = begin_runtime_operation(coordinator, mutation, std::string(package_version),
                                       RuntimeOperation::maintenance, stage);
  // Busy is the only error begin_runtime_operation returns, so it can be mapped without looking at
  // it.
  if (!guard) return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::AlreadyRunning});
  return std::move(*guard);
}

bool cancel_optional_runtime_operation(RuntimeDistributionCoordinator& coordinator) {
  std::stop_source token;
  {
    auto record = hold(coordinator.inner);
    if (!record->has_value()) return false;
    // The copy shares the record's stop state, so the request below still reaches the operation
    // after the lock is released.
    token = (*record)->cancellation;
  }
  // Stop callbacks run inside this call on the calling thread. Outside the lock, a callback may
  // use the coordinator without deadlocking.
  token.request_stop();
  return true;
}

std::optional<RuntimeOperationSnapshot> runtime_operation_snapshot(RuntimeDistributionCoordinator& coordinator) {
  auto record = hold(coordinator.inner);
  if (!record->has_value()) return std::nullopt;
  const RuntimeOperationRecord& running = **record;
  return RuntimeOperationSnapshot{running.package_version, running.operation, running.stage,
                                  running.cancellation.stop_requested()};
}

RuntimeMutationGuard::RuntimeMutationGuard(RuntimeMutationCoordinator& coordinator, std::string mutation_id)
    : coordinator_(&coordinator), mutation_id_(std::move(mutation_id)) {}

RuntimeMutationGuard::RuntimeMutationGuard(RuntimeMutationGuard&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, nullptr)), mutation_id_(std::move(other.mutation_id_)) {}

RuntimeMutationGuard::~RuntimeMutationGuard() { end_mutation(*this); }

std::expected<RuntimeMutationGuard, MaintenanceFailure> try_begin_mutation(RuntimeMutationCoordinator& coordinator) {
  auto mutation = hold(coordinator.inner);
  // Both conditions are read under the same lock that sets the flag below, so no user count seen
  // here can change before the mutation is marked.
  if (mutation->changing || mutation->users != 0) {
    return std::unexpected(MaintenanceFailure{true, RuntimeMaintenanceCode::AlreadyRunning});
  }
  std::string id = base::uuid_v4();
  mutation->changing = true;
  mutation->mutation_id = id;
  return RuntimeMutationGuard(coordinator, std::move(id));
}

void end_mutation(RuntimeMutationGuard& guard) {
  if (!guard.coordinator_) return;
  auto mutation = hold(std::exchange(guard.coordinator_, nullptr)->inner);
  // If the stored id belongs to another mutation, it is left alone and only this guard is emptied.
  if (mutation->changing && mutation->mutation_id == guard.mutation_id_) {
    mutation->changing = false;
    mutation->mutation_id.reset();
  }
}

}  // namespace kivo::app
