#pragma once
// The operations of one backend activation attempt on the session's activation record: begin,
// phase steps, the adapter, failures and the guard that fails an attempt left running; the labels
// and modes of the recipe that ran; and the classification of provider and pipeline failures.
//
//   auto begun = begin_backend_activation_attempt(store, "CPU", std::nullopt);
//   if (!begun) return fail(begun.error());
//   BackendActivationAttemptGuard guard(events, store, begun->attempt_id);
//   auto step = advance_backend_activation_phase(store, begun->attempt_id, BackendActivationPhase::kRuntimeValid);
//
// Every operation counts the record's revision right after taking its lock, whether it then
// changes the record or refuses; a refusal never changes it.
//
// Threads: any; each operation holds the record's lock only for its check and change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-core/session.h"

namespace kivo::app {

struct BackendAttemptStart {
  std::uint64_t attempt_id = 0;
  BackendActivationSnapshot snapshot;
};

using BackendAttemptResult = std::expected<BackendActivationSnapshot, std::string>;

// "Checking", "RuntimeValid", ... as refusal texts name the phases.
std::string_view backend_phase_refusal_name(BackendActivationPhase phase) noexcept;

std::expected<BackendAttemptStart, std::string> begin_backend_activation_attempt(
    const BackendActivationStore& store, std::string requested_backend, std::optional<std::int32_t> adapter_id);
BackendAttemptResult advance_backend_activation_phase(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                      BackendActivationPhase next);
BackendAttemptResult set_backend_activation_adapter(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                    std::optional<std::int32_t> adapter_id);
BackendAttemptResult fail_backend_activation_attempt(const BackendActivationStore& store, std::uint64_t attempt_id,
                                                     ActivationFailureStage stage,
                                                     ActivationFailureComponent component, std::string code);
// Fails the attempt and emits the snapshot; a refusal is only logged.
void record_backend_activation_failure(const BackendEventSink& events, const BackendActivationStore& store,
                                       std::uint64_t attempt_id, ActivationFailureStage stage,
                                       ActivationFailureComponent component, std::string code);

// Fails its attempt as VOICE_ACTIVATION_ABORTED when dropped while the attempt is still running.
class BackendActivationAttemptGuard {
 public:
  BackendActivationAttemptGuard(BackendEventSink events, BackendActivationStore store, std::uint64_t attempt_id)
      : events_(std::move(events)), store_(std::move(store)), attempt_id_(attempt_id) {}
  BackendActivationAttemptGuard(const BackendActivationAttemptGuard&) = delete;
  BackendActivationAttemptGuard& operator=(const BackendActivationAttemptGuard&) = delete;
  ~BackendActivationAttemptGuard();

 private:
  BackendEventSink events_;
  BackendActivationStore store_;
  std::uint64_t attempt_id_ = 0;
};

// A classified failure: an upper-snake code and the stage text.
struct ProviderFailureClass {
  std::string code;
  std::string stage;

  friend bool operator==(const ProviderFailureClass&, const ProviderFailureClass&) = default;
};

bool is_model_contract_failure(std::string_view error);
bool is_contentvec_failure(std::string_view error);
ProviderFailureClass classify_pipeline_failure(std::string_view error);
ProviderFailureClass classify_provider_validation_failure(std::string_view error, core::ExecutionBackend backend);

// The failure record of a classified pipeline failure, its stage text mapped to stage and component.
BackendActivationFailure backend_activation_failure_for_stage(std::uint64_t attempt_id, std::string requested_backend,
                                                              const ProviderFailureClass& failure);

// Recovery recipes: 0 the requested one, 1 ContentVec on the CPU, 2 everything on the CPU.
std::string active_backend_label(std::uint8_t recipe, std::string_view label);
BackendActivationMode backend_activation_mode_for(std::uint8_t recipe, std::string_view label);
// "requested_backend", "hybrid_cpu_contentvec", "cpu_fallback".
std::string_view recovery_recipe_text(std::uint8_t recipe) noexcept;

// The texts of the lease refusals.
std::string_view voice_activation_refusal_message(VoiceSwitchRefusal refusal) noexcept;

}  // namespace kivo::app
