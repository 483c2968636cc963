/*
 * Starts one sound for a control action by handing start_sound_playback the stop generation as it
 * stood beforehand.
 */
#include "app/control/control_server/control_appliers.h"

#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"

namespace kivo::app {

base::Result<SoundPlaybackStart> run_play_sound_action(const platform::Paths& paths, const EventSink& events,
                                                       std::string_view sound_id, SoundboardState& soundboard,
                                                       PipelineSettings& pipeline, AudioRouting& routing) {
  // Must stay ahead of the start: a value read later could already include a stop-all made
  // meanwhile, which would then go unnoticed.
  const std::uint64_t seen = soundboard.stop_generation.load();
  return start_sound_playback(paths, events, sound_id, soundboard, pipeline, routing, seen);
}

}  // namespace kivo::app
