#pragma once
// The real steps of an audio route change (devices/audio_route.h): a forced discovery, and the live
// session started with start_audio_engine_thread and stopped with stop_voice_conversion.
//
//   AudioRouteContext context = audio_route_context(devices, live, clock, events, config_path(paths));
//   auto outcome = rebuild_audio_route(devices, clock, routing, context, "USB Mic", "Kivo Daze Virtual Cable", true);

#include <filesystem>

#include "app/devices/device_routes/audio_route.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"

namespace kivo::app {

class DeviceCatalogue;
struct LiveVoice;

// The real steps with `events`. `devices`, `live` and `state` must outlive the context.
AudioRouteContext audio_route_context(DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock, EventSink events,
                                      std::filesystem::path config_file);

}  // namespace kivo::app
