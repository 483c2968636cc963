#pragma once
// The live audio session: its way in (`start_audio_engine_thread`, or `resume_audio_engine_thread`
// on the microphone it had), the "audio-passthrough" thread that opens the devices, runs the block
// loop and tears down, and its one way out (`stop_voice_conversion`).
//
//   EventSink events = [&app](std::string name, base::json::Value payload) { app.emit(name, payload); };
//   auto started = start_audio_engine_thread(live, clock, events);   // blocks up to 15 s
//   ...
//   stop_voice_conversion(live, events);                       // joins the thread
//
// The thread (8 MiB stack, raised scheduling) owns the engine's real-time state and every stream.
// Per 10 ms capture chunk it reads the LiveVoice's shared cells, takes only the engine's one-step locks
// and the effect chain's slot (by try-lock; a contended wait is counted), and writes to the primary
// output (the virtual cable). It logs only through non-blocking queues that its "rt-log" helper
// drains, and emits events only at teardown.
//
// All waits (the 15 s start report, the idle 500 us, the capture reopen's 1 s) run on the clock the
// session is handed, so tests drive them by hand.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/audio_routes/live_capture.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::audio {
struct RealtimeState;
}

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kAudioStartedText = "Audio passthrough started";
inline constexpr std::string_view kAudioAlreadyRunningText = "Audio already running";
inline constexpr std::string_view kAudioStartTimeoutText = "Audio startup timed out while opening the selected devices.";
inline constexpr std::string_view kAudioStartStoppedText = "Audio startup stopped before the microphone stream was ready.";
// The degradation reason when the route names a virtual cable the server does not list.
inline constexpr std::string_view kNoPrimaryOutputText =
    "No selected virtual audio output is available. Primary live output is muted until a working virtual cable is "
    "explicitly selected.";
inline constexpr std::string_view kCaptureRecoveryFailedText =
    "[AUDIO_CAPTURE_RECOVERY_FAILED] Kivo couldn't restore microphone audio. Select your microphone again in "
    "Settings and try again.";

// Starts the session unless one runs, and waits (at most 15 s) for the thread's start report. On
// success emits "audio-started", "control-state-changed" and "status-changed" and answers
// "Audio passthrough started", "Audio already running" or the degraded-output text
// ("[AUDIO_PRIMARY_OUTPUT_DEGRADED] ...", ending in the route role and, for a cable the server
// does not list, the missing output's code, by which the window words it); otherwise the
// thread's failure, the time-out or the
// spawn failure text. Never on the window's event loop.
// With `paths`, the runtime switches are resolved and applied first and the rate watch starts
// (once per process); without, the switches stay as last applied.
std::expected<std::string, std::string> start_audio_engine_thread(LiveVoice& live, const base::Clock& clock,
                                                                  const EventSink& events,
                                                                  const platform::Paths* paths = nullptr);

// As `start_audio_engine_thread`, but the session captures from `input_device` (none: the system's
// default input) instead of the stored route's input: a session stopped for a moment (a Studio
// recording) comes back on the microphone it had, whatever route was stored meanwhile.
std::expected<std::string, std::string> resume_audio_engine_thread(LiveVoice& live, const base::Clock& clock,
                                                                   const EventSink& events,
                                                                   const platform::Paths* paths,
                                                                   const std::optional<std::string>& input_device);

// Publishes to `cell` (may be null) the device `engine`'s capture stream has open, with the route
// input `requested` the session was started with; none without an engine or a capture stream. The
// session's thread, when its capture opens, reopens and ends; takes the cell's lock and allocates.
void publish_live_capture(const LiveCaptureCell& cell, const std::optional<std::string>& requested,
                          audio::RealtimeState* engine);

// Stops the running session: sets the stop request, joins the thread, clears the session flags
// and emits "conversion-stopped", "control-state-changed" and "status-changed". Answers "Voice
// conversion stopped", or "Already stopped" (and nothing happens) when no session runs.
std::string stop_voice_conversion(LiveVoice& live, const EventSink& events);

// "control-state-changed" (null), then "status-changed" {is_running, is_model_loaded, pitch_shift}.
void emit_status_changed(const EventSink& events, LiveVoice& live);
void emit_conversion_started(const EventSink& events);

// How the block loop ended. After a lost server or primary output the session goes on: the thread
// opens it again (the server once it answers; the route without its primary output at once, and
// with it again once its device is back, kPrimaryOutputBack).
enum class LoopEnd : std::uint8_t {
  kStopRequested,
  kCaptureRecoveryFailed,
  kServerLost,
  kPrimaryOutputLost,
  kPrimaryOutputBack,
};

}  // namespace kivo::app
