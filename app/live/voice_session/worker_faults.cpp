/*
 * Takes conversion errors and worker reports from the audio thread to the window and into the
 * backend activation record. The producer filters and queues them in two rings; the consumer
 * empties the rings on another thread, builds the JSON and hands worker reports to the publishing
 * function. That function changes the record under the store's lock, and only if the report's
 * generation matches the active one, then logs and emits from a copy once the lock is released. A
 * recovery to the CPU draws a new generation, which the worker's client must take over as well.
 */
#include "app/live/voice_session/worker_faults.h"

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/inference/inference_protocol/worker_messages.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

auto fault_log() { return base::logger("app.voice_session"); }

// Codes are matched whole and with case; one that is not listed reaches the window as the unknown
// failure. Keep the array size equal to the number of entries: a spare element would be an empty
// view, which the text "[]" would match.
constexpr std::array<std::string_view, 11> kRecognisedCodes{
    "WORKER_EXITED",          "WORKER_TIMEOUT",          "WORKER_NOT_READY",         "WORKER_WRITE_FAILED",
    "WORKER_DISCONNECTED",    "WORKER_STATUS_FAILED",    "WORKER_CONVERT_FAILED",    "WORKER_PROTOCOL_INVALID",
    "WORKER_REQUEST_PANICKED", "WORKER_GPU_IDENTITY_CHANGED", "WORKER_RECOVERY_START_FAILED"};

// Reported counts are 1 and 5, so the first report of a run carries suggestCpuMode false and the
// second true.
constexpr std::uint32_t kSuggestCpuAt = 5;
constexpr std::string_view kRuntimeExecutionStage = "runtime_execution";

// False when there is no sink or the sink threw a standard exception. Such a failure ends here, so
// a drain goes on to its next record.
bool emit_report_event(const EventSink& events, std::string event, base::json::Value payload) {
  if (!events) return false;
  try {
    events(std::move(event), std::move(payload));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What a report asks of the record, decided under its lock.
struct Applied {
  // A copy taken under the lock, so logging and emitting need not hold it.
  std::optional<BackendActivationSnapshot> snapshot;  // none: refused
  std::string refusal;
};

// An accepted fault leaves no active backend, so a second report of the same fault is refused by
// the first check. With generation 7 active, a fault for 6 is refused as "expected 6, active 7"
// and changes nothing.
Applied apply_fault(BackendActivationState& state, const WorkerFaultReport::Failed& fault) {
  if (!state.active_backend) return {std::nullopt, "no active backend is available to fault"};
  if (state.active_backend->generation != fault.generation) {
    return {std::nullopt, fmt::format("stale worker fault generation: expected {}, active {}", fault.generation,
                                      state.active_backend->generation)};
  }
  // Taken out before the reset below destroys the backend that holds the name.
  const std::string requested = std::move(state.active_backend->requested_backend);
  state.active_backend.reset();
  BackendActivationFailure failure{requested, fault.text, state.next_attempt_id(), ActivationFailureComponent::kPipeline,
                                   ActivationFailureStage::kRuntimeExecution};
  // Copied here because the next line moves the failure into the attempt.
  state.last_failure = failure;
  state.attempt.value = ActivationAttemptState::Failed{std::move(failure)};
  return {state, {}};
}

// Only a CPU recovery rewrites the record. For the two restart modes this is just the generation
// check, and the snapshot returned is the unchanged state.
Applied apply_recovery(BackendActivationState& state, const WorkerFaultReport::Recovered& recovery) {
  const bool moves_to_cpu = recovery.mode == WorkerFaultReport::Mode::kCpuRecovery;
  if (!state.active_backend) {
    return {std::nullopt, moves_to_cpu ? "no active backend is available for recovery"
                                       : "no active backend is available for worker publication"};
  }
  if (state.active_backend->generation != recovery.generation) {
    return {std::nullopt, fmt::format("stale worker {} generation: expected {}, active {}",
                                      moves_to_cpu ? "recovery" : "publication", recovery.generation,
                                      state.active_backend->generation)};
  }
  if (moves_to_cpu) {
    const std::uint64_t attempt_id = state.next_attempt_id();
    const std::uint64_t generation = state.next_generation();
    ActiveBackend& active = *state.active_backend;
    BackendActivationFailure failure{active.requested_backend, recovery.failure_code, attempt_id,
                                     ActivationFailureComponent::kPipeline, ActivationFailureStage::kRuntimeExecution};
    active.active_backend = "CPU";
    active.recovery = failure;
    active.adapter_id.reset();
    // From here on, reports that still carry the previous generation fail the check above. If 4
    // was active and 5 is drawn, a late report for 4 is refused.
    active.generation = generation;
    active.mode = BackendActivationMode::kCpu;
    state.attempt.value = ActivationAttemptState::Idle{};
    state.last_failure = std::move(failure);
  }
  return {state, {}};
}

}  // namespace

// Takes what stands between a leading bracket and the first closing one: "[WORKER_TIMEOUT] no
// reply" closes at index 15 and yields the 14 characters after the bracket. Empty text, no leading
// bracket or no closing one gives the unknown failure.
std::string_view conversion_failure_code(std::string_view text) noexcept {
  if (text.empty() || text.front() != '[') return kUnknownWorkerFailure;
  const std::size_t close = text.find(']', 1);
  if (close == std::string_view::npos) return kUnknownWorkerFailure;
  const std::string_view code = text.substr(1, close - 1);
  for (const std::string_view known : kRecognisedCodes) {
    // The table's own text is returned, not the slice of the argument, so the view stays valid in
    // a queued record after the message is gone.
    if (code == known) return known;
  }
  return kUnknownWorkerFailure;
}

base::json::Value conversion_error_payload(std::string_view code, std::uint32_t consecutive) {
  base::json::Value payload = base::json::Value::object();
  payload["failureCode"] = std::string(code);
  payload["consecutiveErrors"] = consecutive;
  payload["suggestCpuMode"] = consecutive >= kSuggestCpuAt;
  return payload;
}

void publish_rvc_conversion_error(const EventSink& events, std::string_view text, std::uint32_t consecutive) {
  if (!is_reported_failure_count(consecutive)) return;
  (void)emit_report_event(events, "rvc-conversion-error", conversion_error_payload(conversion_failure_code(text), consecutive));
}

bool emit_gpu_recovery_applied(const EventSink& events, const GpuRecoveryApplied& payload) {
  base::json::Value value = base::json::Value::object();
  value["mode"] = payload.mode;
  value["failureCode"] = payload.failure_code;
  value["failureStage"] = payload.failure_stage;
  value["activeBackend"] = payload.active_backend;
  return emit_report_event(events, "gpu-recovery-applied", std::move(value));
}

std::string_view worker_recovery_kind_word(WorkerFaultReport::Mode mode) noexcept {
  switch (mode) {
    case WorkerFaultReport::Mode::kBackendRestart:
      return "worker_backend_restart";
    case WorkerFaultReport::Mode::kCpuRecovery:
      return "worker_cpu_recovery";
    case WorkerFaultReport::Mode::kCpuRestart:
      return "worker_cpu_restart";
  }
  return "worker_backend_restart";
}

void reset_worker_bridge_generation(const WorkerClientShares& client, std::uint64_t generation) {
  // The exchange stores the new number and tells whether it differs; with the same generation a
  // pending fault still counts and is kept.
  if (client.worker_generation->exchange(generation) == generation) return;
  // Under the worker's lock, so that no request in flight leaves a report for the old generation
  // after it was dropped here.
  auto slot = lock_taking_back(*client.slot);
  auto pending = lock_taking_back(*client.pending_fault);
  pending->reset();
}

void publish_inference_worker_fault(const EventSink& events, const BackendActivationStore& store,
                                    const WorkerClientShares* client, const WorkerFaultReport& report) {
  if (const auto* fault = std::get_if<WorkerFaultReport::Failed>(&report.value)) {
    Applied applied;
    {
      auto state = store.lock();
      // Raised before the generation check, so a refused fault raises the revision too.
      store.revision->fetch_add(1);
      applied = apply_fault(*state, *fault);
    }
    if (!applied.snapshot) {
      fault_log()->warn("Failed to publish inference worker fault: {}", applied.refusal);
      return;
    }
    fault_log()->warn("Inference worker faulted {} after {}", execution_backend_label(fault->backend), fault->text);
    emit_backend_activation_changed(events, *applied.snapshot);
    return;
  }
  const auto& recovery = std::get<WorkerFaultReport::Recovered>(report.value);
  Applied applied;
  {
    auto state = store.lock();
    // Restarts leave the record as it is, and the revision with it.
    if (recovery.mode == WorkerFaultReport::Mode::kCpuRecovery) store.revision->fetch_add(1);
    applied = apply_recovery(*state, recovery);
  }
  if (!applied.snapshot) {
    fault_log()->warn("Failed to publish inference worker recovery: {}", applied.refusal);
    return;
  }
  // The snapshot holds the newly drawn generation after a CPU recovery and the reported one after
  // a restart. The client is moved before the window hears of the change.
  if (applied.snapshot->active_backend && client != nullptr) {
    reset_worker_bridge_generation(*client, applied.snapshot->active_backend->generation);
  }
  const std::string_view kind = worker_recovery_kind_word(recovery.mode);
  const std::string_view to = execution_backend_label(recovery.to);
  fault_log()->warn("Inference worker recovery {} moved {} to {} after {}", kind, execution_backend_label(recovery.from), to,
              recovery.failure_code);
  emit_backend_activation_changed(events, *applied.snapshot);
  (void)emit_gpu_recovery_applied(events, {std::string(kind), recovery.failure_code,
                                           std::string(kRuntimeExecutionStage), std::string(to)});
}

SessionReportProducer::SessionReportProducer(dsp::SpscProducer<ConversionErrorRecord> errors,
                                             dsp::SpscProducer<WorkerFaultRecord> faults,
                                             std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : errors_(std::move(errors)), faults_(std::move(faults)), dropped_(std::move(dropped)) {}

void SessionReportProducer::publish_rvc_conversion_error(std::string_view text, std::uint32_t consecutive_errors) {
  if (!is_reported_failure_count(consecutive_errors)) return;
  // The code is looked up before queueing, so the record does not refer to the caller's text. The
  // drop count is a plain tally that orders no other memory, hence the relaxed increment.
  if (!errors_.push(ConversionErrorRecord{conversion_failure_code(text), consecutive_errors})) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
  }
}

void SessionReportProducer::publish_inference_worker_fault(const audio::FaultTarget& target,
                                                           audio::InferenceWorkerClient& worker,
                                                           std::unique_ptr<audio::WorkerFault> fault) {
  (void)target;
  (void)worker;
  if (!fault) return;
  // The session's own handle of the worker goes with the report (a copy of a shared handle: a
  // count, no allocation), so the drain can move that client onto a new generation.
  if (!faults_.push(WorkerFaultRecord{worker_, std::move(fault)})) dropped_->fetch_add(1, std::memory_order_relaxed);
}

SessionReportConsumer::SessionReportConsumer(dsp::SpscConsumer<ConversionErrorRecord> errors,
                                             dsp::SpscConsumer<WorkerFaultRecord> faults, BackendActivationStore store)
    : errors_(std::move(errors)), faults_(std::move(faults)), store_(std::move(store)) {}

// Order is kept within each ring but not between them: queued conversion errors go out before
// worker faults, even those that arrived later.
std::size_t SessionReportConsumer::drain(const EventSink& events) {
  std::size_t handled = 0;
  while (auto record = errors_.pop()) {
    (void)emit_report_event(events, "rvc-conversion-error", conversion_error_payload(record->code, record->consecutive));
    ++handled;
  }
  while (auto record = faults_.pop()) {
    ++handled;
    const auto* report = dynamic_cast<const WorkerFaultReport*>(record->fault.get());
    // A fault of another type is discarded, yet counted as handled.
    if (report == nullptr) continue;
    const auto* client = dynamic_cast<const InferenceWorkerClient*>(record->client.get());
    // Without a client of the expected type the activation record is still updated and the events
    // are sent; only the client's generation reset is skipped.
    publish_inference_worker_fault(events, store_, client != nullptr ? &client->shares() : nullptr, *report);
  }
  return handled;
}

// The capacity applies to each ring, so by default 16 errors and 16 faults can wait independently.
// Both rings share one drop counter, which the caller can read through the returned struct.
SessionReports make_session_reports(BackendActivationStore store, std::size_t capacity) {
  auto [error_producer, error_consumer] = dsp::SpscRing<ConversionErrorRecord>::create(capacity);
  auto [fault_producer, fault_consumer] = dsp::SpscRing<WorkerFaultRecord>::create(capacity);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  return {SessionReportProducer(std::move(error_producer), std::move(fault_producer), dropped),
          SessionReportConsumer(std::move(error_consumer), std::move(fault_consumer), std::move(store)), dropped};
}

}  // namespace kivo::app
