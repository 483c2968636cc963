#pragma once
// The body of set_remote_audio_flags (bound with the soundboard's playback commands): the front
// end's remote defaults for the engine's runtime switches, stored in the LiveVoice and applied to
// the running engine.
//
//   RemoteAudioRequest request;  request.jitter_mode = "aggressive";  request.switches[0] = true;
//   RuntimeExperimentSettings resolved = apply_remote_audio_flags(live, paths, events, request);
//
// A switch the request leaves out is reset to no value. `buffer_default` ("classic" gives "off",
// any other word "conservative") is saved in the settings file only when it changes; a failed save
// keeps the old value and the rest still applies. Never fails. Command thread; blocks on the disk.

#include <array>
#include <optional>
#include <string>

#include "app/live/live_voice/remote_audio_flags.h"
#include "app/live/voice_session/runtime_settings.h"
#include "app/voice_setup/session_events/session_events.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

struct RemoteAudioRequest {
  std::optional<std::string> jitter_mode{};
  std::optional<std::string> buffer_default{};
  std::array<std::optional<bool>, kRemoteAudioSwitchCount> switches{};  // in RemoteSwitch order
};

// "off" for "classic" (trimmed, ASCII case ignored), else "conservative".
std::string remote_buffer_default_value(std::string_view word);

RuntimeExperimentSettings apply_remote_audio_flags(LiveVoice& live, const platform::Paths& paths,
                                                   const EventSink& events, const RemoteAudioRequest& request);

}  // namespace kivo::app
