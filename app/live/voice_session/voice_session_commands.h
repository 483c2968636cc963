#pragma once
// The front end's commands that start and stop the live voice: `start_audio_passthrough`,
// `start_conversion` and `stop_conversion`, and the events through which the window follows them.
//
// Each runs its work on the runtime's blocking pool (it blocks on locks and on the audio thread).
// `start_conversion` and `stop_conversion` answer after at most 25 s (on the run's clock) with
// the device time-out text while their work goes on and keeps its locks until it ends.
//
// Events go where session_events (session_events/session_events.h) sends them.

#include <expected>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/session_events/session_events.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kAudioDeviceTimeoutText =
    "[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond. Refresh your devices and try again.";
inline constexpr std::string_view kAudioCommandFailedText =
    "[AUDIO_COMMAND_FAILED] The audio change stopped unexpectedly. Try again.";

// The blocking bodies; `paths` (the settings file and presets) as for start_audio_engine_thread.
std::expected<std::string, std::string> start_audio_passthrough(LiveVoice& live, const base::Clock& clock,
                                                                const EventSink& events,
                                                                const platform::Paths* paths = nullptr);
std::expected<std::string, std::string> start_conversion(LiveVoice& live, const base::Clock& clock, const EventSink& events,
                                                         const platform::Paths* paths = nullptr);
std::expected<std::string, std::string> stop_conversion(LiveVoice& live, const EventSink& events);

void bind_start_audio_passthrough(const commands::CommandContext& context, commands::Invocation&& call);
void bind_start_conversion(const commands::CommandContext& context, commands::Invocation&& call);
void bind_stop_conversion(const commands::CommandContext& context, commands::Invocation&& call);

// Binds start_audio_passthrough, start_conversion and stop_conversion, and the runtime switch,
// preprocessing and session metrics commands.
void register_voice_session_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
