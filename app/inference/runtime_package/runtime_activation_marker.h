#pragma once
// The marker runtime-packs/runtime-activation-attempt.json that guards the first activation of a
// prepared runtime package: written (create-new) before the package is loaded, removed when the
// attempt ends. A marker found at the next start means the process died while activating.
//
//   auto guard = begin_runtime_activation_attempt(packs);      // none: nothing to protect
//   if (!guard) return fail(guard.error());
//   ... load and warm the voice on the package ...
//   if (*guard) auto active = complete_runtime_activation_attempt(std::move(**guard), version);
//   // dropping an uncompleted guard removes the marker
//
// Failures are plain messages. No locks: the create-new open is the only exclusion the marker
// needs. Any thread; the operations block on file I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/inference/runtime_package/runtime_selection_state.h"

namespace kivo::app {

struct RuntimeActivationAttemptRecord {
  std::uint32_t schema_version = 1;
  std::string nonce;
  std::string package_version;
  std::string app_version;
  std::uint32_t process_id = 0;

  // Nothing or "optional runtime activation marker is invalid".
  static std::expected<void, std::string> validate(const RuntimeActivationAttemptRecord& record);

  friend bool operator==(const RuntimeActivationAttemptRecord&, const RuntimeActivationAttemptRecord&) = default;
};

std::expected<void, std::string> write_runtime_activation_marker(const std::filesystem::path& path,
                                                                 const RuntimeActivationAttemptRecord& record);
std::expected<RuntimeActivationAttemptRecord, std::string> read_runtime_activation_marker(
    const std::filesystem::path& path);
// A missing marker is success.
std::expected<void, std::string> remove_runtime_activation_marker(const std::filesystem::path& path);

// The activation commit's two texts (the underlying errors are dropped).
inline constexpr std::string_view kOptionalRuntimeActivationError = "optional runtime could not become active";
inline constexpr std::string_view kOptionalRuntimeStateSaveError = "optional runtime active state could not be saved";

// The written marker, the state it was written for; removes the marker when dropped unless the
// completion already did.
class RuntimeActivationAttemptGuard {
 public:
  RuntimeActivationAttemptGuard(std::filesystem::path marker, RuntimeActivationAttemptRecord record,
                                RuntimeSelectionState state);
  RuntimeActivationAttemptGuard(RuntimeActivationAttemptGuard&& other) noexcept;
  RuntimeActivationAttemptGuard& operator=(RuntimeActivationAttemptGuard&&) = delete;
  RuntimeActivationAttemptGuard(const RuntimeActivationAttemptGuard&) = delete;
  ~RuntimeActivationAttemptGuard();

  const RuntimeActivationAttemptRecord& record() const { return record_; }

 private:
  friend std::expected<RuntimeSelectionState, std::string> complete_runtime_activation_attempt(
      RuntimeActivationAttemptGuard guard, std::string_view package_version);

  std::filesystem::path marker_;
  RuntimeActivationAttemptRecord record_;
  RuntimeSelectionState state_;
  bool removed_ = false;
};

// No guard when there is nothing to protect (no packages folder, or a state other than
// pending_activation); else the guard of the written marker, or a message.
std::expected<std::optional<RuntimeActivationAttemptGuard>, std::string> begin_runtime_activation_attempt(
    const std::filesystem::path& packs_dir);
// After the voice ran on the package: checks the marker and the state are unchanged, saves the
// state as active and removes the marker. Returns the active state.
std::expected<RuntimeSelectionState, std::string> complete_runtime_activation_attempt(
    RuntimeActivationAttemptGuard guard, std::string_view package_version);

// A voice that only ran after falling back to the CPU recipe on the package: the state moved to
// quarantined with "OPTIONAL_RUNTIME_CUDA_VOICE_FALLBACK", or the refusal's text.
inline constexpr std::string_view kCudaVoiceFallbackCode = "OPTIONAL_RUNTIME_CUDA_VOICE_FALLBACK";
std::expected<RuntimeSelectionState, std::string> quarantine_runtime_for_cuda_voice_fallback(
    const RuntimeSelectionState& state);
// Saves `state` as the runtime-state.json at `path` and hands it back, or the save's text.
std::expected<RuntimeSelectionState, std::string> persist_runtime_selection_state(const std::filesystem::path& path,
                                                                                  RuntimeSelectionState state);

}  // namespace kivo::app
