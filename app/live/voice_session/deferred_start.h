#pragma once
// The live audio of a launch that deferred it: started by the first explicit action that needs
// sound (applying a voice or an effect preset, switching the bypass off, a control action), once.
//
//   start_deferred_audio(live, clock, events);   // before or after the action's own change
//
// Silent towards the caller: a refused start (Studio busy, another route change running) leaves
// the deferral for the next action; an attempted start, successful or not, ends it (the engine
// start clears `audio_start_deferred` when it begins), so a failed start is not retried. Only the
// engine start's own events reach the window.
//
// Threads: command and control threads; several may call at once and the route gate lets one
// start. Blocks as long as the engine start takes. Not for the audio thread.

#include <expected>
#include <functional>
#include <string>

#include "app/live/voice_session/audio_session.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

using AudioEngineStart = std::function<std::expected<std::string, std::string>()>;

void start_deferred_audio(LiveVoice& live, const base::Clock& clock, const EventSink& events);

// Ends the deferral: the live voice's flag and the launch's own, which the window's status reports.
void clear_audio_start_deferred(LiveVoice& live);
// The same with the engine start given (`start_audio_engine_thread` in the form above).
void start_deferred_audio(LiveVoice& live, const AudioEngineStart& start);

}  // namespace kivo::app
