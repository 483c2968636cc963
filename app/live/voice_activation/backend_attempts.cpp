/*
 * Runs one backend activation attempt as a small state machine and turns error texts into failure
 * codes. Begin puts a fresh attempt into the shared record, the phase steps move it forward one
 * phase at a time, and a failure replaces it with a failed record. The operations on the record
 * take its lock first and build the returned snapshot before letting go of it, so the caller gets
 * the state its own change left. The classifiers below work on text alone, and their stage strings
 * are mapped back to enum values when a failure record is built.
 */
#include "app/live/voice_activation/backend_attempts.h"

#include <fmt/format.h>
#include <limits>
#include <utility>

#include "kivo-base/log.h"

namespace kivo::app {
namespace {

auto attempts_log() { return base::logger("app.voice_activation"); }

using InProgress = ActivationAttemptState::InProgress;

// The store's lock with the revision counted, as every operation takes it.
base::PoisonMutex<BackendActivationState>::Guard counted_lock(const BackendActivationStore& store) {
  // Returning the guard passes the held lock to the caller, so the count and whatever the caller
  // then changes are one step for others that take the lock.
  auto guard = store.lock();
  store.revision->fetch_add(1);
  return guard;
}

// The attempt check: the running attempt with `attempt_id`, or the refusal.
std::expected<InProgress*, std::string> running_attempt(BackendActivationState& state, std::uint64_t attempt_id) {
  // The pointer leads into the record itself: it holds only while the lock is held and until
  // another state is assigned to `attempt.value`.
  auto* running = std::get_if<InProgress>(&state.attempt.value);
  if (!running) return std::unexpected(std::string("no backend activation attempt is in progress"));
  // Catches a late step of an earlier attempt: if attempt 3 failed and 4 has begun, a call with 3
  // is refused with "expected 4, received 3" and leaves 4 alone.
  if (running->attempt_id != attempt_id) {
    return std::unexpected(
        fmt::format("stale backend activation attempt: expected {}, received {}", running->attempt_id, attempt_id));
  }
  return running;
}

// Changes the letters A to Z only, whatever the locale; other bytes, such as those of UTF-8 text,
// pass through.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The search is case-sensitive, so callers lower the text first and must write their needles in
// lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view backend_phase_refusal_name(BackendActivationPhase phase) noexcept {
  switch (phase) {
    case BackendActivationPhase::kChecking:
      return "Checking";
    case BackendActivationPhase::kRuntimeValid:
      return "RuntimeValid";
    case BackendActivationPhase::kProviderReady:
      return "ProviderReady";
    case BackendActivationPhase::kSessionsReady:
      return "SessionsReady";
    case BackendActivationPhase::kModelReady:
      return "ModelReady";
  }
  // Reached only for a value that is none of the enumerators.
  return "Checking";
}

// Refuses while an attempt is in progress; a failed or otherwise finished one is overwritten. It
// does not touch `last_failure`, so the previous failure stays readable during the new attempt.
std::expected<BackendAttemptStart, std::string> begin_backend_activation_attempt(
    const BackendActivationStore& store, std::string requested_backend, std::optional<std::int32_t> adapter_id) {
  auto state = counted_lock(store);
  if (std::holds_alternative<InProgress>(state->attempt.value)) {
    return std::unexpected(std::string("backend activation attempt already in progress"));
  }
  // Drawn after the check, so a refused begin uses up no id.
  const std::uint64_t id = state->next_attempt_id();
  state->attempt.value = InProgress{std::move(requested_backend), adapter_id, id, BackendActivationPhase::kChecking};
  return BackendAttemptStart{id, *state};
}

// Accepts only the direct successor of the current phase: from kChecking, kRuntimeValid passes,
// while kProviderReady gives "Checking -> ProviderReady; expected RuntimeValid". Repeating the
// current phase is refused too.
BackendAttemptResult advance_backend_activation_phase(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                      BackendActivationPhase next) {
  auto state = counted_lock(store);
  auto running = running_attempt(*state, attempt_id);
  if (!running) return std::unexpected(std::move(running.error()));
  const BackendActivationPhase current = (*running)->phase;
  // Must come before the step is computed, since the last phase has no successor and adding 1
  // would name no phase.
  if (current == BackendActivationPhase::kModelReady) {
    return std::unexpected(std::string("backend activation is already model-ready"));
  }
  // Relies on the enumerators having consecutive values in activation order; a phase inserted
  // elsewhere changes which steps are legal.
  const auto following = static_cast<BackendActivationPhase>(static_cast<std::uint8_t>(current) + 1);
  if (next != following) {
    return std::unexpected(fmt::format("illegal backend activation transition: {} -> {}; expected {}",
                                       backend_phase_refusal_name(current), backend_phase_refusal_name(next),
                                       backend_phase_refusal_name(following)));
  }
  (*running)->phase = next;
  return *state;
}

BackendAttemptResult set_backend_activation_adapter(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                    std::optional<std::int32_t> adapter_id) {
  auto state = counted_lock(store);
  auto running = running_attempt(*state, attempt_id);
  if (!running) return std::unexpected(std::move(running.error()));
  // Compares by enumerator order, so the adapter can be set in kChecking and kRuntimeValid and is
  // fixed from kProviderReady on.
  if ((*running)->phase >= BackendActivationPhase::kProviderReady) {
    return std::unexpected(fmt::format("adapter cannot change after provider validation; current phase is {}",
                                       backend_phase_refusal_name((*running)->phase)));
  }
  (*running)->adapter_id = adapter_id;
  return *state;
}

BackendAttemptResult fail_backend_activation_attempt(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                     ActivationFailureStage stage,
                                                     ActivationFailureComponent component, std::string code) {
  auto state = counted_lock(store);
  auto running = running_attempt(*state, attempt_id);
  if (!running) return std::unexpected(std::move(running.error()));
  // Copies the backend name out before the attempt is replaced below, which destroys what
  // `running` points to.
  BackendActivationFailure failure{(*running)->requested_backend, std::move(code), attempt_id, component, stage};
  // Copied here first, because the next statement moves `failure` away.
  state->last_failure = failure;
  state->attempt.value = ActivationAttemptState::Failed{std::move(failure)};
  return *state;
}

void record_backend_activation_failure(const BackendEventSink& events, const BackendActivationStore& store,
                                       std::uint64_t attempt_id, ActivationFailureStage stage,
                                       ActivationFailureComponent component, std::string code) {
  auto failed = fail_backend_activation_attempt(store, attempt_id, stage, component, std::move(code));
  if (!failed) {
    attempts_log()->warn("Failed to record backend activation failure: {}", failed.error());
    return;
  }
  // The record's lock was released when the call above returned, so a receiver of the event may
  // take it.
  emit_backend_activation_changed(events, *failed);
}

// Needs no dismissal: once the attempt has ended or a newer one runs, the call is refused by state
// or id and nothing is emitted.
BackendActivationAttemptGuard::~BackendActivationAttemptGuard() {
  auto failed = fail_backend_activation_attempt(store_, attempt_id_, ActivationFailureStage::kUnknown,
                                                ActivationFailureComponent::kPipeline, "VOICE_ACTIVATION_ABORTED");
  if (failed) emit_backend_activation_changed(events_, *failed);
}

bool is_model_contract_failure(std::string_view error) {
  return contains_any(ascii_lower(error), {"invalid dimensions for input", "contentvec_feature_dimension_unavailable",
                                           "unsupported_rvc_graph", "unsupported_rvc_input_contract"});
}

bool is_contentvec_failure(std::string_view error) {
  return contains_any(ascii_lower(error),
                      {"contentvec_inference_failed", "contentvec_session_create_failed", "contentvec run"});
}

// The order decides when a text fits both groups: "ContentVec run: invalid dimensions for input"
// is reported as a model contract failure, not as a ContentVec one.
ProviderFailureClass classify_pipeline_failure(std::string_view error) {
  if (is_model_contract_failure(error)) return {"VOICE_MODEL_CONTRACT_INCOMPATIBLE", "model_contract"};
  if (is_contentvec_failure(error)) {
    // Either needle is enough, and it changes only the code; the stage stays
    // "contentvec_inference" both ways.
    const bool invalid_argument = contains_any(ascii_lower(error), {"80070057", "the parameter is incorrect"});
    return {invalid_argument ? "DML_CONTENTVEC_INVALID_ARGUMENT" : "CONTENTVEC_GPU_EXECUTION_FAILED",
            "contentvec_inference"};
  }
  return {"GPU_PIPELINE_WARMUP_FAILED", "model_warmup"};
}

// The error text matters for DirectMl alone; Cuda has one fixed code, and other backends keep the
// general one.
ProviderFailureClass classify_provider_validation_failure(std::string_view error, core::ExecutionBackend backend) {
  std::string code = "GPU_PROVIDER_VALIDATION_FAILED";
  if (backend == core::ExecutionBackend::Cuda) code = "CUDA_PROVIDER_VALIDATION_FAILED";
  if (backend == core::ExecutionBackend::DirectMl) {
    code = contains_any(ascii_lower(error), {"887a0004"}) ? "DML_DEVICE_INTERFACE_UNSUPPORTED"
                                                         : "DML_PROVIDER_VALIDATION_FAILED";
  }
  return {std::move(code), "provider_registration"};
}

// The stage strings must stay equal to those the classifiers return. An unmatched one falls
// through to kUnknown and kPipeline, and "model_warmup" changes just the stage and keeps
// kPipeline.
BackendActivationFailure backend_activation_failure_for_stage(std::uint64_t attempt_id, std::string requested_backend,
                                                              const ProviderFailureClass& failure) {
  ActivationFailureStage stage = ActivationFailureStage::kUnknown;
  ActivationFailureComponent component = ActivationFailureComponent::kPipeline;
  if (failure.stage == "model_warmup") {
    stage = ActivationFailureStage::kWarmupValidation;
  } else if (failure.stage == "model_contract") {
    stage = ActivationFailureStage::kWarmupValidation;
    component = ActivationFailureComponent::kRvc;
  } else if (failure.stage == "contentvec_inference") {
    stage = ActivationFailureStage::kContentVecInference;
    component = ActivationFailureComponent::kContentVec;
  } else if (failure.stage == "provider_registration") {
    stage = ActivationFailureStage::kDeviceProvider;
    component = ActivationFailureComponent::kProvider;
  }
  return BackendActivationFailure{std::move(requested_backend), failure.code, attempt_id, component, stage};
}

// With the label "DirectML", recipe 1 gives "DirectML + CPU ContentVec", recipe 2 drops the label
// for "CPU fallback", and other values return it unchanged.
std::string active_backend_label(std::uint8_t recipe, std::string_view label) {
  if (recipe == 1) return fmt::format("{} + CPU ContentVec", label);
  if (recipe == 2) return "CPU fallback";
  return std::string(label);
}

BackendActivationMode backend_activation_mode_for(std::uint8_t recipe, std::string_view label) {
  if (recipe == 1) return BackendActivationMode::kHybridCpuContentVec;
  if (recipe != 0) return BackendActivationMode::kCpu;
  // Recipe 0 means the requested backend ran, which may itself be the CPU, so the label decides,
  // in upper or lower case.
  return ascii_lower(label) == "cpu" ? BackendActivationMode::kCpu : BackendActivationMode::kFullGpu;
}

std::string_view recovery_recipe_text(std::uint8_t recipe) noexcept {
  if (recipe == 1) return "hybrid_cpu_contentvec";
  if (recipe == 2) return "cpu_fallback";
  return "requested_backend";
}

std::string_view voice_activation_refusal_message(VoiceSwitchRefusal refusal) noexcept {
  return voice_switch_refusal_text(refusal);
}

}  // namespace kivo::app
