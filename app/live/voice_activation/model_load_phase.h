#pragma once
// The model-load phase the page reports ("model-load-stage": loading, warming, or idle), kept for
// the process so the control state can tell a remote controller that a voice is loading.
//
//   track_model_load_phase(payload, events);      // per "model-load-stage" event
//   if (model_load_phase().load() != 0) ...       // loading or warming

#include <atomic>
#include <cstdint>

#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json.h"

namespace kivo::app {

enum class ModelLoadPhase : std::uint8_t { kIdle = 0, kLoading = 1, kWarming = 2 };

std::atomic<std::uint8_t>& model_load_phase() noexcept;
// "loading" and "warming" give their phases, any other payload idle; a change of the phase emits
// "control-state-changed" (null).
void track_model_load_phase(const base::json::Value& payload, const EventSink& events);

}  // namespace kivo::app
