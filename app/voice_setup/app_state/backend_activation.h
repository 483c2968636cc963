#pragma once
// The backend activation record: on which inference backend the active AI voice runs, the
// activation attempt under way and the last failure; its JSON form (the payload of
// "backend-activation-changed" and the answer of `get_backend_activation`).
//
//   BackendActivationStore store = backend_activation_store(switching);   // app_state/voice_switching.h
//   BackendActivationSnapshot snapshot = store.snapshot();
//   emit_backend_activation_changed(events, snapshot);
//
// Voice activation starts, advances and commits attempts on this record; the live session applies
// the inference worker's faults and recoveries to it (app/live/voice_session/worker_faults.h).
//
// Threads: any; the state changes only under its mutex, the revision is an atomic read without it.
// Nothing here is for the audio thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

enum class BackendActivationMode : std::uint8_t { kFullGpu = 0, kHybridCpuContentVec = 1, kCpu = 2 };
enum class BackendActivationPhase : std::uint8_t {
  kChecking = 0,
  kRuntimeValid = 1,
  kProviderReady = 2,
  kSessionsReady = 3,
  kModelReady = 4,
};
enum class ActivationFailureStage : std::uint8_t {
  kRuntimeValidation = 0,
  kDeviceProvider = 1,
  kSessionCreation = 2,
  kRmvpeInference = 3,
  kContentVecInference = 4,
  kRvcInference = 5,
  kWarmupValidation = 6,
  kRuntimeExecution = 7,
  kUnknown = 8,
};
enum class ActivationFailureComponent : std::uint8_t {
  kRuntime = 0,
  kAdapter = 1,
  kProvider = 2,
  kRmvpe = 3,
  kContentVec = 4,
  kRvc = 5,
  kPipeline = 6,
};

std::string_view backend_activation_mode_word(BackendActivationMode mode) noexcept;
std::string_view backend_activation_phase_word(BackendActivationPhase phase) noexcept;
std::string_view activation_failure_stage_word(ActivationFailureStage stage) noexcept;
std::string_view activation_failure_component_word(ActivationFailureComponent component) noexcept;

struct BackendActivationFailure {
  std::string requested_backend;
  std::string code;
  std::uint64_t attempt_id = 0;
  ActivationFailureComponent component = ActivationFailureComponent::kPipeline;
  ActivationFailureStage stage = ActivationFailureStage::kUnknown;

  friend bool operator==(const BackendActivationFailure&, const BackendActivationFailure&) = default;
};

struct ActiveBackend {
  std::string requested_backend;
  std::string active_backend;  // as the inference layer names it; "CPU" after a CPU recovery
  std::optional<BackendActivationFailure> recovery{};
  std::optional<std::int32_t> adapter_id{};
  std::uint64_t generation = 0;
  BackendActivationMode mode = BackendActivationMode::kCpu;
  // The runtime behind the voice when it is not the inference worker's: a fast voice names
  // "beatrice-2.0.0-rc.0" and "beatrice", and where it was loaded from (0 the application's
  // resources, 4 an install folder).
  std::optional<std::string> runtime_version{};
  std::optional<std::string> runtime_family{};
  std::optional<std::uint8_t> load_source{};

  friend bool operator==(const ActiveBackend&, const ActiveBackend&) = default;
};

struct ActivationAttemptState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct InProgress {
    std::string requested_backend;
    std::optional<std::int32_t> adapter_id{};
    std::uint64_t attempt_id = 0;
    BackendActivationPhase phase = BackendActivationPhase::kChecking;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Failed {
    BackendActivationFailure failure;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Idle, InProgress, Failed> value{Idle{}};

  friend bool operator==(const ActivationAttemptState&, const ActivationAttemptState&) = default;
};

struct BackendActivationState {
  std::optional<ActiveBackend> active_backend;  // absent while no voice runs and after a fault
  std::optional<BackendActivationFailure> last_failure;
  ActivationAttemptState attempt;
  std::uint64_t last_attempt_id = 0;  // not serialised
  std::uint64_t last_generation = 0;  // not serialised

  // The next attempt id and generation: the last plus one, saturating at 2^64-1.
  std::uint64_t next_attempt_id() noexcept;
  std::uint64_t next_generation() noexcept;

  friend bool operator==(const BackendActivationState&, const BackendActivationState&) = default;
};

// A copy of the state taken under its lock.
using BackendActivationSnapshot = BackendActivationState;

// {"active", "attempt", "lastFailure"} as the window reads them.
base::json::Value backend_activation_json(const BackendActivationSnapshot& snapshot);
base::json::Value activation_failure_json(const BackendActivationFailure& failure);

// The shared record and its revision, both owned by VoiceSwitching; copies share them.
struct BackendActivationStore {
  std::shared_ptr<base::PoisonMutex<BackendActivationState>> state;
  std::shared_ptr<std::atomic<std::uint64_t>> revision;

  // The state under its lock (a poisoned lock is taken back: every change replaces whole fields).
  base::PoisonMutex<BackendActivationState>::Guard lock() const;
  BackendActivationSnapshot snapshot() const;
};

using BackendEventSink = std::function<void(std::string event, base::json::Value payload)>;

// Emits "backend-activation-changed" with the snapshot; failures are dropped without a log.
void emit_backend_activation_changed(const BackendEventSink& events, const BackendActivationSnapshot& snapshot);
// Returns the activation record to no active backend and no attempt, keeping its counters.
BackendActivationSnapshot reset_backend_activation(const BackendActivationStore& store);

}  // namespace kivo::app
