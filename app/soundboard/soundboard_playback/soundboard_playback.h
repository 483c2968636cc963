#pragma once
// Soundboard playback: one play is a session with a route thread per output (the default output,
// and the live route's virtual cable when it has one) and a watcher thread that collects the
// routes' outcomes, removes the session and tells the front end by "soundboard-playback-state".
//
//   const std::uint64_t seen = soundboard.stop_generation.load();   // first thing of a request
//   auto started = start_sound_playback(paths, events, "user-…", soundboard, pipeline, routing, seen);
//   // started->session_id, started->duration_ms; later: "started", then one final phase
//   stop_playing_sound(*soundboard.sessions, "user-…");               // plain plays of that sound
//   stop_all_sound_sessions(soundboard);                              // everything, and new requests
//
// Every output of every play has a stream of its own (kivo-audio/sound_player.h), opened with the
// device's default output configuration (the streams share one server connection); nothing is
// mixed into the live voice engine. A route that fails logs why under "app.soundboard" and is
// named in the final event's "failureRoutes"; so is a cable route that the live route lost (see
// cable_route_of), so that a play is never silent on the cable unseen. Routes poll
// their stop flag every 30 ms and end at the sound's length + 100 ms at the latest; the watcher
// waits 40 ms at a time and gives up at the length + 250 ms (600 s when the length is unknown).
// Times are read and waited for on the soundboard state's clock.
//
// Stopping never waits: it raises stop flags and returns how many it raised. From the moment a
// session is registered, its watcher always removes it and emits its final event; a thread that
// cannot start takes its session out again and the play fails with the start error's text. Every
// soundboard thread catches what its body throws at its edge, logs it and ends; the process goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/error.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kSoundCancelled = "[CONTROL_SOUND_CANCELLED] A stop request cancelled this sound.";
inline constexpr std::string_view kSoundsBusy = "[CONTROL_SOUNDS_BUSY] Stop some sounds before playing more.";
// A play whose decoded sound does not fit beside the sounds that play (the decoded-sound budget).
inline constexpr std::string_view kSoundsMemoryFull =
    "[CONTROL_SOUNDS_MEMORY_FULL] The sounds playing fill the soundboard's memory. Stop some sounds before playing more.";
inline constexpr std::chrono::milliseconds kRoutePoll{30};
inline constexpr std::chrono::milliseconds kWatcherWait{40};
inline constexpr std::chrono::seconds kUnknownLengthDeadline{600};

enum class RouteKind : std::uint8_t { kDefaultOutput = 0, kVirtualCable = 1 };
enum class RouteOutcome : std::uint8_t { kCompleted, kStopped, kFailed };

struct PlaybackRoute {
  RouteKind kind = RouteKind::kDefaultOutput;
  std::optional<std::string> device_name{};  // the cable's; none for the default output
  // Why the route cannot play at all (the live route lost its cable output): it fails at once,
  // with this in the log.
  std::optional<std::string> unplayable{};
};

// The cable route of a play from the live voice route and the cable the device catalogue found:
// the route's output device when the route names it and a cable provider; an unplayable cable
// route when the route names only one of them, or neither while a cable is present (the live
// voice then has no output on the cable either); no cable route when there is no cable at all.
std::optional<PlaybackRoute> cable_route_of(const std::optional<std::string>& output_device,
                                            const std::optional<std::string>& cable_provider,
                                            const std::optional<std::string>& detected_cable);

// "default_output" or "virtual_cable".
std::string_view route_name(RouteKind kind);

// A new session under a random id, or kSoundCancelled when a stop-all ran since the request saw
// `seen_generation`, or kSoundsBusy with 32 sessions in the table.
base::Result<std::string> register_sound_session(SoundboardState& state, std::string_view sound_id,
                                                 std::optional<std::string> situation_id, std::uint64_t seen_generation);

// Raises the stop flag of every plain (not situation) play of the sound; returns how many.
std::uint64_t stop_playing_sound(base::PoisonMutex<PlaybackSessions>& sessions, std::string_view sound_id);
// One more stop generation, every stop flag raised; returns the number of sessions in the table.
std::uint64_t stop_all_sound_sessions(SoundboardState& state);

// The payload of "soundboard-playback-state", keys in the event's order.
std::string playback_state_json(std::string_view session_id, std::string_view sound_id,
                                const std::optional<std::string>& situation_id, std::string_view phase,
                                const std::vector<std::string>& failure_routes, std::optional<std::uint64_t> duration_ms);
// "control-state-changed" (null), then "soundboard-playback-state"; a missing sink emits nothing.
void emit_soundboard_playback_state(const BackendEventSink& events, std::string_view session_id, std::string_view sound_id,
                                    const std::optional<std::string>& situation_id, std::string_view phase,
                                    const std::vector<std::string>& failure_routes, std::optional<std::uint64_t> duration_ms);

// The output device of a route among the host's devices: the default output (else the first
// render device a stream opens on, which the player tries itself), or the first render device
// whose readable name contains the cable's name, case-sensitive. None: the route fails.
std::optional<base::audio::AudioDevice> find_cable_device(base::audio::AudioHost& host, std::string_view name);

struct SoundPlaybackStart {
  std::string session_id{};
  std::optional<std::uint64_t> duration_ms{};
};

// {"sessionId":"…","durationMs":n|null}
std::string sound_playback_start_json(const SoundPlaybackStart& start);

// Finds the sound in the resolved soundboard, resolves its file, registers the session, measures
// the sound (a sound that does not decode has no length and still plays, to fail on its routes),
// starts the routes and the watcher. Errors: the soundboard's texts, "Sound '<id>' not found",
// the registration's refusals, kSoundsMemoryFull when the decoded sound, or its conversion to the
// default output's format, does not fit the cache's budget beside what plays (nothing is
// registered; the room for that conversion is reserved from the start), a thread's start error.
base::Result<SoundPlaybackStart> start_sound_playback(const platform::Paths& paths, const BackendEventSink& events,
                                                      std::string_view sound_id, SoundboardState& soundboard,
                                                      PipelineSettings& pipeline, AudioRouting& routing,
                                                      std::uint64_t seen_generation,
                                                      std::optional<std::string> situation_id = std::nullopt);

// Decodes every sound of the library view that is not missing into the cache on a thread of its
// own, skipping (and logging by name, id and path) what does not resolve or decode, a sound past
// the cache's limits included. Error: the library view's text (nothing started).
base::Result<void> warm_up_sounds(const platform::Paths& paths, SoundboardState& soundboard);

}  // namespace kivo::app
