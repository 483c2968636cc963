/*
 * Brings a record into the ranges the engine relies on, and builds the slot from the launch
 * values.
 */
#include "app/voice_setup/app_state/live_parameters.h"

#include <algorithm>

#include "app/base/config/live_settings.h"

namespace kivo::app {

LiveParameters validated(LiveParameters values) {
  values.output_volume_percent = std::min(values.output_volume_percent, kMaxOutputVolumePercent);
  values.monitor_volume_percent = std::min(values.monitor_volume_percent, kMaxMonitorVolumePercent);
  // Codes name choices, not amounts, so one equal to the count or above falls to 0 instead of
  // being capped to the last backend.
  if (values.noise_suppression_backend >= kNoiseSuppressionBackendCount) values.noise_suppression_backend = 0;
  values.silence_threshold_e4 = std::min(values.silence_threshold_e4, kMaxSilenceThresholdE4);
  return values;
}

std::shared_ptr<LiveParameterSlot> LiveParameterSlot::create() {
  return std::make_shared<LiveParameterSlot>(engine_values_at_launch());
}

}  // namespace kivo::app
