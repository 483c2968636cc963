/*
 * Clamps a requested percentage to its upper limit, stores it in the live parameter slot, then
 * logs and announces it. The store comes before the event, so a listener that reacts at once finds
 * the new value in place.
 */
#include "app/live/voice_session/volume_appliers.h"

#include <algorithm>

#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

std::shared_ptr<spdlog::logger> volume_log() { return base::logger("app.commands"); }

// The event carries no percentage, only the notice of a change; an empty sink skips it.
void emit_volume_change(const VoiceEventSink& events) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value());
  } catch (...) {
    // A window that cannot be told changes nothing: the value is applied.
  }
}

}  // namespace

std::uint32_t apply_output_volume(LiveParameterSlot& live_parameters, const VoiceEventSink& events, std::uint32_t percent) {
  const std::uint32_t applied = std::min(percent, kOutputVolumeLimitPercent);
  live_parameters.set(&LiveParameters::output_volume_percent, applied);
  volume_log()->info("Output volume: {}%", applied);
  emit_volume_change(events);
  return applied;
}

std::uint32_t apply_monitor_volume(LiveParameterSlot& live_parameters, const VoiceEventSink& events, std::uint32_t percent) {
  // The type is unsigned, so only the upper end needs a clamp: 350 becomes 200.
  const std::uint32_t applied = std::min(percent, kMonitorVolumeLimitPercent);
  live_parameters.set(&LiveParameters::monitor_volume_percent, applied);
  volume_log()->info("Monitor volume: {}%", applied);
  emit_volume_change(events);
  return applied;
}

}  // namespace kivo::app
