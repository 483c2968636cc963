#pragma once
// What the control operations on the live voice reach: the run's clock, the live voice, its folders, the window's events and the controller persistence. One value, copied to
// whichever thread runs a control action.

#include <memory>

#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

class ControllerPersistence;
struct LiveVoice;

struct ControlContext {
  const base::Clock* clock = nullptr;
  std::shared_ptr<LiveVoice> live;
  platform::Paths paths{platform::PathEnvironment{}};
  VoiceEventSink events;                            // every window; may be empty
  ControllerPersistence* persistence = nullptr;     // null: nothing is saved later
};

// Emits "control-state-changed" with a null payload; a sink that throws changes nothing.
void emit_control_state_changed(const ControlContext& context);

}  // namespace kivo::app
