#include "app/control/control_server/control_appliers.h"

#include "app/state/app_state/app_state.h"
#include "app/state/audio_routes/audio_routing.h"

namespace kivo::app {

base::Result<SoundPlaybackStart> run_play_sound_action(const platform::Paths& paths, const EventSink& events,
                                                       std::string_view sound_id, SoundboardState& soundboard,
                                                       AppState& state, AudioRouting& routing) {
  const std::uint64_t seen = soundboard.stop_generation.load();
  return start_sound_playback(paths, events, sound_id, soundboard, state, routing, seen);
}

}  // namespace kivo::app
