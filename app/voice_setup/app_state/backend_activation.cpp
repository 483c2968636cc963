/*
 * Turns the backend activation record into the words and JSON the window reads, and carries out
 * the basic operations on the shared store. Enum values index fixed word tables, and the JSON
 * builders nest, with one failure form serving the attempt, the recovery and the last failure.
 * State leaves the store as a copy made under its mutex; building and emitting JSON work on that
 * copy and take no lock themselves. A reset likewise returns a copy, ready to be emitted.
 */
#include "app/voice_setup/app_state/backend_activation.h"

#include <array>
#include <exception>
#include <limits>
#include <utility>

namespace kivo::app {
namespace {

// The words stand in the order of the enum's numbers, so `kCpu` = 2 gives "cpu". A new enum value
// needs its word at the same position in its table.
constexpr std::array<std::string_view, 3> kModeWords{"full_gpu", "hybrid_cpu_content_vec", "cpu"};
constexpr std::array<std::string_view, 5> kPhaseWords{"checking", "runtime_valid", "provider_ready", "sessions_ready",
                                                      "model_ready"};
// "unknown" has to stay last: it is both the word for `kUnknown` = 8 and the fallback for numbers
// beyond the table.
constexpr std::array<std::string_view, 9> kStageWords{
    "runtime_validation",    "device_provider", "session_creation",  "rmvpe_inference", "content_vec_inference",
    "rvc_inference",         "warmup_validation", "runtime_execution", "unknown"};
constexpr std::array<std::string_view, 7> kComponentWords{"runtime", "adapter",     "provider", "rmvpe",
                                                          "content_vec", "rvc", "pipeline"};

// A value outside the table yields the last word instead of reading past the end: with nine
// stages, 8 and 9 both give "unknown". The table must not be empty, since N - 1 would wrap.
template <std::size_t N, class E>
std::string_view activation_word_of(const std::array<std::string_view, N>& words, E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : words[N - 1];
}

// Starting from 0, the first id is 1, so 0 is not handed out. At the maximum the same id repeats
// rather than wrapping to 0. The counter is a plain integer, so callers on the shared record must
// hold its lock.
std::uint64_t next_saturating_id(std::uint64_t& last) noexcept {
  if (last < std::numeric_limits<std::uint64_t>::max()) ++last;
  return last;
}

// Tests whether an adapter is present, not its number, so adapter 0 is written as 0.
base::json::Value activation_adapter_json(const std::optional<std::int32_t>& adapter) {
  return adapter ? base::json::Value(*adapter) : base::json::Value();
}

// "status" decides which other keys exist: an idle attempt has none, a failed one has only
// "failure".
base::json::Value activation_attempt_json(const ActivationAttemptState& attempt) {
  base::json::Value value = base::json::Value::object();
  if (const auto* progress = std::get_if<ActivationAttemptState::InProgress>(&attempt.value)) {
    value["status"] = "in_progress";
    value["attemptId"] = progress->attempt_id;
    value["requestedBackend"] = progress->requested_backend;
    value["adapterId"] = activation_adapter_json(progress->adapter_id);
    value["phase"] = std::string(backend_activation_phase_word(progress->phase));
  } else if (const auto* failed = std::get_if<ActivationAttemptState::Failed>(&attempt.value)) {
    value["status"] = "failed";
    value["failure"] = activation_failure_json(failed->failure);
  } else {
    value["status"] = "idle";
  }
  return value;
}

}  // namespace

std::string_view backend_activation_mode_word(BackendActivationMode mode) noexcept { return activation_word_of(kModeWords, mode); }
std::string_view backend_activation_phase_word(BackendActivationPhase phase) noexcept {
  return activation_word_of(kPhaseWords, phase);
}
std::string_view activation_failure_stage_word(ActivationFailureStage stage) noexcept {
  return activation_word_of(kStageWords, stage);
}
std::string_view activation_failure_component_word(ActivationFailureComponent component) noexcept {
  return activation_word_of(kComponentWords, component);
}

std::uint64_t BackendActivationState::next_attempt_id() noexcept { return next_saturating_id(last_attempt_id); }
std::uint64_t BackendActivationState::next_generation() noexcept { return next_saturating_id(last_generation); }

base::json::Value activation_failure_json(const BackendActivationFailure& failure) {
  base::json::Value value = base::json::Value::object();
  value["attemptId"] = failure.attempt_id;
  value["requestedBackend"] = failure.requested_backend;
  value["stage"] = std::string(activation_failure_stage_word(failure.stage));
  value["component"] = std::string(activation_failure_component_word(failure.component));
  value["code"] = failure.code;
  return value;
}

// The three top-level keys are present in every case, with null for "active" when no backend runs.
// The id counters and the runtime version, family and load source are left out.
base::json::Value backend_activation_json(const BackendActivationSnapshot& snapshot) {
  base::json::Value value = base::json::Value::object();
  if (const auto& active = snapshot.active_backend) {
    base::json::Value record = base::json::Value::object();
    record["generation"] = active->generation;
    record["requestedBackend"] = active->requested_backend;
    record["activeBackend"] = active->active_backend;
    record["adapterId"] = activation_adapter_json(active->adapter_id);
    record["mode"] = std::string(backend_activation_mode_word(active->mode));
    record["recovery"] = active->recovery ? activation_failure_json(*active->recovery) : base::json::Value();
    value["active"] = std::move(record);
  } else {
    value["active"] = nullptr;
  }
  value["attempt"] = activation_attempt_json(snapshot.attempt);
  value["lastFailure"] = snapshot.last_failure ? activation_failure_json(*snapshot.last_failure) : base::json::Value();
  return value;
}

base::PoisonMutex<BackendActivationState>::Guard BackendActivationStore::lock() const {
  auto locked = state->lock();
  if (locked) return std::move(*locked);
  // The error of a poisoned lock still carries the guard, so callers get access either way and
  // need no failure path.
  return std::move(locked.error()).into_guard();
}

// The temporary guard lives until the end of the full expression, so the copy is complete before
// the mutex is released.
BackendActivationSnapshot BackendActivationStore::snapshot() const { return *lock(); }

void emit_backend_activation_changed(const BackendEventSink& events, const BackendActivationSnapshot& snapshot) {
  if (!events) return;
  // Building the JSON sits inside the try as well, so an exception there is dropped just like one
  // from the sink.
  try {
    events("backend-activation-changed", backend_activation_json(snapshot));
  } catch (const std::exception&) {
    // Dropped: the window reads the state again with `get_backend_activation`.
  }
}

BackendActivationSnapshot reset_backend_activation(const BackendActivationStore& store) {
  auto record = store.lock();
  // Raised while the lock is held: whoever sees the new revision and then locks the state waits
  // for the reset to end and reads the cleared record.
  store.revision->fetch_add(1);
  record->active_backend.reset();
  record->attempt.value = ActivationAttemptState::Idle{};
  record->last_failure.reset();
  // The counters were not touched, so after attempt 4 the next one is 5 and ids from before the
  // reset are not reused. The copy is made before `record` unlocks.
  return *record;
}

}  // namespace kivo::app
