#pragma once
// The live session after a lost sound server or primary output: the "audio-passthrough" thread
// opens it again instead of ending, so the voice comes back on its own.
//
//   session.teardown(end);                 // keeps audio_running after either loss
//   continue_after_loss(end, handles, settings, events, clock, stop);
//
// A lost server (it restarted, crashed or was updated): the window is told that the primary
// output is unavailable, the thread asks the server for its devices every 200 ms until it
// answers, then until it lists the session's microphone and virtual cable (at most 10 s more, for
// the modules a server loads after it answers), and opens the session on the same devices with
// the voice, effects and Hear Yourself request it had. A lost primary output (the server announced
// that the cable's device left): the window is told the same; when the server does not answer the
// loss is the server's, and when it lists the cable again the session opens on it at once.
// Otherwise the session opens again without it and stays degraded, so the voice is heard nowhere
// else, until the server announces a device of the cable's name again (its modules reloaded, by
// the user or the cable's drop-in); then the session opens on the same devices as after a server
// restart. Each reopened run emits "audio-started" and "control-state-changed"; a run that cannot
// open ends the session with the failure text as "control-action-error".
//
// Threads: the audio-passthrough thread, between runs (no stream is open while it waits). A stop
// request, by the session's flag or `stop`, ends the wait at once.

#include <stop_token>

#include "app/live/voice_session/audio_thread.h"

namespace kivo::app {

// Runs the session again while its runs end in a loss; returns once a run ended otherwise, a
// stop came, or a run could not open. Ends with the session's flags cleared in the last two cases.
void continue_after_loss(LoopEnd end, const SessionHandles& handles, const SessionSettings& settings,
                         const EventSink& events, const base::Clock& clock, std::stop_token stop);

}  // namespace kivo::app
