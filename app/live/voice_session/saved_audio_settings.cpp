/*
 * Copies the persisted audio choices into the live state: scene first, then pitch limit, pipeline
 * settings, live parameters and monitor route. The table from live_settings() is walked twice,
 * once for the pipeline's settings and once for the live parameters, with the same limits both
 * times.
 */
#include "app/live/voice_session/saved_audio_settings.h"

#include "app/base/config/app_config.h"
#include "app/base/config/live_settings.h"
#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "app/voice_setup/stereo_output/scene_state.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

void restore_audio_settings(const AppConfig& config, LiveVoice& live) {
  const auto& audio = config.audio;
  // Without a saved scene id nothing is selected; an id saved without a volume plays at 0.0 dB.
  if (audio.scene_id) select_scene(live.state().scene_state, *audio.scene_id, audio.scene_volume_db.value_or(0.0));

  // Worked out before both table passes, because the rows take these limits when they restore
  // their values.
  const LiveLimits limits{effective_pitch_range(config.voice.pitch_range_max)};
  live.state().pitch_range_semitones.store(limits.pitch_range_semitones);
  // The response mode saved last: the live voice starts with it, as it starts with the saved
  // volumes. Every setting the engine follows is restored by its table row.
  {
    // The inner block releases the pipeline settings before the live parameters are updated; the
    // log call stays inside because it reads them.
    auto settings = hold(live.state().pipeline->voice_pipeline_settings);
    for (const LiveSetting& row : live_settings()) row.restore_page(audio, limits, *settings);
    settings->input_device = audio.input_device;
    settings->output_device = audio.output_device;
    settings->virtual_cable_provider = audio.virtual_cable_provider;
    settings->virtual_cable_output_id = audio.virtual_cable_output_id;
    settings->virtual_cable_input_id = audio.virtual_cable_input_id;
    base::logger("app.setup")
        ->info("Applied persisted preprocessing settings: denoise={}, threshold={}", settings->neural_denoise_enabled,
               settings->silence_threshold);
  }

  // All rows write within one update, so the parameters are published together rather than row by
  // row.
  live.state().live_parameters->update([&](LiveParameters& values) {
    for (const LiveSetting& row : live_settings()) row.restore(audio, limits, values);
  });

  // The false asks for a disabled monitor, whatever was saved; only the device name and id are
  // carried over.
  const auto monitor = request_monitor_route(
      *live.state().monitor_route, MonitorRouteRequest{audio.monitor_device, audio.monitor_device_id, false});
  if (!monitor) base::panic("disabled monitor configuration must be accepted");
  base::logger("app.setup")->info("Synced preprocessing atomics with persisted config");
}

}  // namespace kivo::app
