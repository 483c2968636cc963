#pragma once
// Sets one stored setting the live engine follows in the two records that hold it while the
// program runs: the settings document (PipelineSettings) and the engine's record (the
// LiveParameterSlot, which publishes it). Both take the value as the setting's table row
// (app/base/config/live_settings.h) reads the file's, so a setter and the restore at start cannot
// differ. Saving the file stays the caller's.
//
//   apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::highpass_enabled, true);
//
// Threads: any control thread; takes the document's lock, then the slot's, one after the other.

#include <utility>

#include "app/base/config/live_settings.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"

namespace kivo::app {

// Returns whether the engine's record changed. `limits` matter to the pitch only.
template <class T>
bool apply_stored_live_setting(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, T AudioConfig::*member,
                               T value, const LiveLimits& limits = {}) {
  const LiveSetting& row = live_setting(member);
  AudioConfig stored;
  stored.*member = std::move(value);
  row.restore_page(stored, limits, *hold(pipeline.voice_pipeline_settings));
  return live_parameters.update([&](LiveParameters& values) {
    const LiveParameters before = values;
    row.restore(stored, limits, values);
    return values != before;
  });
}

}  // namespace kivo::app
