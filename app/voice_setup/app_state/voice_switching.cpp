/*
 * Builds the shared voice switching state, with each part in its own shared pointer so that a
 * holder can keep one part without keeping the whole object.
 */
#include "app/voice_setup/app_state/voice_switching.h"

namespace kivo::app {

std::shared_ptr<VoiceSwitching> VoiceSwitching::create() { return std::make_shared<VoiceSwitching>(); }

VoiceSwitching::VoiceSwitching()
    : backend_activation_slot(std::make_shared<base::PoisonMutex<BackendActivationState>>()),
      activation_attempt_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      voice_switch_slot(std::make_shared<VoiceSwitchSlot>()) {}

// Both shares are copied, so the returned store can outlive `switching`.
BackendActivationStore backend_activation_store(VoiceSwitching& switching) {
  return {switching.backend_activation_slot, switching.activation_attempt_counter};
}

}  // namespace kivo::app
