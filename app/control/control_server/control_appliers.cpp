#include "app/control/control_server/control_appliers.h"

#include "app/state/app_state/app_state.h"

namespace kivo::app {

base::Result<SoundPlaybackStart> run_play_sound_action(const platform::Paths& paths, const EventSink& events,
                                                       std::string_view sound_id, SoundboardState& soundboard,
                                                       AppState& state) {
  const std::uint64_t seen = soundboard.stop_generation.load();
  return start_sound_playback(paths, events, sound_id, soundboard, state, seen);
}

}  // namespace kivo::app
