/*
 * Binds the steps of an audio route change to the live session by filling a context with
 * callbacks. They hold references to the catalogue, voice and clock, and read the session's state
 * when called, not when built.
 */
#include "app/live/voice_session/audio_route_steps.h"

#include <expected>
#include <string>
#include <utility>

#include "app/devices/device_routes/audio_devices.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"

namespace kivo::app {

AudioRouteContext audio_route_context(DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock, EventSink events,
                                      std::filesystem::path config_file) {
  AudioRouteContext context;
  context.config_file = std::move(config_file);
  context.discover = [&devices, &live] {
    return discover_audio_devices(devices, *live.state().pipeline, *live.state().routing, DiscoveryMode::kForced);
  };
  // The success text is dropped, so a start without the primary output also counts as success;
  // is_primary_output_degraded tells the two apart.
  context.start_audio = [&live, &clock, events]() -> std::expected<void, std::string> {
    auto started = start_audio_engine_thread(live, clock, events);
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
  };
  // Takes `events` by move, so it must stay after start_audio, which copies it. Stopping reports
  // success even when no session was running.
  context.stop_audio = [&live, &clock, events = std::move(events)]() -> std::expected<void, std::string> {
    stop_voice_conversion(live, events);
    return {};
  };
  context.is_audio_running = [&live] { return live.state().audio_running->load(); };
  context.is_primary_output_degraded = [&live] { return live.state().primary_output_degraded->load(); };
  return context;
}

}  // namespace kivo::app
