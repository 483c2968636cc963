#include "app/live/voice_session/saved_audio_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/volume_appliers.h"
#include "app/state/app_state/live_parameters.h"
#include "app/state/audio_routes/monitor_route.h"
#include "app/state/app_state/settings_commands.h"
#include "app/state/stereo_output/scene_state.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/preprocessing.h"

namespace kivo::app {
namespace {

std::uint32_t scaled_silence_threshold(float threshold) {
  const double scaled = static_cast<double>(threshold) * 10000.0;
  if (!(scaled > 0.0)) return 0;  // negative and NaN
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

void restore_audio_settings(const AppConfig& config, LiveVoice& live) {
  const auto& audio = config.audio;
  if (audio.scene_id) select_scene(live.scene_state, *audio.scene_id, audio.scene_volume_db.value_or(0.0));

  const std::int32_t range = effective_pitch_range(config.voice.pitch_range_max);
  live.pitch_range_semitones.store(range);
  const std::int32_t pitch = std::clamp(audio.pitch_shift, -range, range);
  const std::string tail = normalize_rvc_tail_cleanup_mode(audio.rvc_tail_cleanup_mode);
  const std::string gate = normalize_rvc_silence_gate_mode(audio.rvc_silence_gate_mode);
  const bool alternate = rvc_processing_profile_is_alternate(audio.rvc_processing_profile);
  // The response mode saved last: the live voice starts with it, as it starts with the saved
  // volumes. Counts the engine cannot take leave the defaults.
  const auto block_settings = pack_sample_counts(audio.block_size, audio.extra_samples, audio.crossfade_size);
  {
    auto settings = hold(live.pipeline->voice_pipeline_settings);
    settings->neural_denoise_enabled = audio.neural_denoise_enabled;
    settings->noise_suppression_backend = audio.noise_suppression_backend;
    settings->silence_threshold = audio.silence_threshold;
    settings->highpass_enabled = audio.highpass_enabled;
    settings->echo_cancellation_enabled = false;
    settings->rvc_tail_cleanup_mode = tail;
    settings->rvc_silence_gate_mode = gate;
    settings->rvc_processing_profile = alternate ? "volume_aware" : "gate_based";
    settings->input_device = audio.input_device;
    settings->output_device = audio.output_device;
    settings->virtual_cable_provider = audio.virtual_cable_provider;
    settings->virtual_cable_output_id = audio.virtual_cable_output_id;
    settings->virtual_cable_input_id = audio.virtual_cable_input_id;
    settings->pitch_shift = pitch;
    if (block_settings) {
      settings->block_size_ms = audio.block_size;
      settings->extra_samples = audio.extra_samples;
      settings->crossfade_size = audio.crossfade_size;
    }
    base::logger("app.setup")
        ->info("Applied persisted preprocessing settings: denoise={}, threshold={}", settings->neural_denoise_enabled,
               settings->silence_threshold);
  }

  live.live_parameters->update([&](LiveParameters& values) {
    values.noise_suppression = audio.neural_denoise_enabled;
    values.noise_suppression_backend =
        static_cast<std::uint32_t>(audio::parse_noise_suppression_backend(audio.noise_suppression_backend));
    values.silence_threshold_e4 = scaled_silence_threshold(audio.silence_threshold);
    values.high_pass = audio.highpass_enabled;
    values.echo_cancellation = false;
    values.tail_cleanup_mode = rvc_tail_cleanup_code(tail);
    values.silence_gate_mode = gate == "energy" ? 1u : 0u;
    values.volume_aware = alternate ? 1u : 0u;
    values.pitch_semitones = pitch;
    values.output_volume_percent = std::min(audio.output_volume_percent, kOutputVolumeLimitPercent);
    values.monitor_volume_percent = std::min(audio.monitor_volume_percent, kMonitorVolumeLimitPercent);
    if (block_settings) values.block_settings = *block_settings;
  });

  const auto monitor = request_monitor_route(
      *live.monitor_route, MonitorRouteRequest{audio.monitor_device, audio.monitor_device_id, false});
  if (!monitor) base::panic("disabled monitor configuration must be accepted");
  base::logger("app.setup")->info("Synced preprocessing atomics with persisted config");
}

}  // namespace kivo::app
