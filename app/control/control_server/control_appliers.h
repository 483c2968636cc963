#pragma once
// Control appliers on the soundboard: what a control action (a shortcut, the window's control
// commands, a paired client) does to play one sound.
//
//   auto started = run_play_sound_action(paths, events, "user-…", soundboard, pipeline, routing);
//
// Threads: control threads and the shortcut worker; never the audio thread.

#include <string_view>

#include "app/live/voice_session/audio_session.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;

// Starts the sound on the soundboard's standard outputs with no per-call overrides; a stop-all
// that comes after the start began still stops it (the stop generation is read just before).
base::Result<SoundPlaybackStart> run_play_sound_action(const platform::Paths& paths, const EventSink& events,
                                                       std::string_view sound_id, SoundboardState& soundboard,
                                                       PipelineSettings& pipeline, AudioRouting& routing);

}  // namespace kivo::app
