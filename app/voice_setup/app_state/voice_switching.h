#pragma once
// VoiceSwitching: voice activation and switching, one per application run, which the application
// builder makes and manages. The live voice is handed it at set-up; the families below the live
// voice (the voice library, the runtime setup, the diagnostics) bind to it.
//
//   auto switching = kivo::app::VoiceSwitching::create();   // the application builder, once
//   auto lease = VoiceSwitchLease::acquire(switching->voice_switch_slot);
//   BackendActivationSnapshot snapshot = backend_activation_store(*switching).snapshot();
//
// Members: the backend activation record and its revision (the two shares of a
// BackendActivationStore), the voice switch slot and the voice-loading flag of control actions.
// Each lock guards only its own member; members are never replaced as a whole.

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct VoiceSwitching {
  static std::shared_ptr<VoiceSwitching> create();

  VoiceSwitching();
  VoiceSwitching(const VoiceSwitching&) = delete;
  VoiceSwitching& operator=(const VoiceSwitching&) = delete;

  std::shared_ptr<base::PoisonMutex<BackendActivationState>> backend_activation_slot;
  std::shared_ptr<std::atomic<std::uint64_t>> activation_attempt_counter;
  SharedVoiceSwitchSlot voice_switch_slot;
  std::atomic<bool> voice_activation_busy{false};
};

// The shares of the backend activation record kept in `switching`.
BackendActivationStore backend_activation_store(VoiceSwitching& switching);

}  // namespace kivo::app
