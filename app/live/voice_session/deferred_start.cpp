/*
 * Starts the audio a launch put off once an action calls for it, after a row of checks that return
 * silently when the start is not due or not possible. The deferral flag is tested first, so later
 * calls cost one atomic load.
 */
#include "app/live/voice_session/deferred_start.h"

#include "app/base/logging/launch_mode.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

auto deferred_log() { return base::logger("app.voice_session"); }

}  // namespace

void clear_audio_start_deferred(LiveVoice& live) {
  live.state().audio_start_deferred.store(false, std::memory_order_release);
  clear_launch_audio_deferred();
}

void start_deferred_audio(LiveVoice& live, const base::Clock& clock, const EventSink& events) {
  start_deferred_audio(live, [&live, &clock, &events] { return start_audio_engine_thread(live, clock, events); });
}

void start_deferred_audio(LiveVoice& live, const AudioEngineStart& start) {
  if (!live.state().audio_start_deferred.load(std::memory_order_acquire)) return;
  // Audio already runs by another way, so the deferral is ended here instead of being left for a
  // later action.
  if (live.state().audio_running->load(std::memory_order_acquire)) {
    clear_audio_start_deferred(live);
    return;
  }
  if (live.state().studio_conversion_active->load(std::memory_order_acquire)) return;
  if (hold(*live.state().studio_recording)->has_value()) return;
  // The gate is a local held until the function returns, so it covers the whole engine start.
  auto gate = live.state().routing->audio_route_gate->try_begin(AudioRouteOperation::kResumeDeferred);
  if (!gate) return;
  if (auto started = start(); !started) {
    deferred_log()->warn("[audio] Deferred audio start failed: {}", started.error());
  } else {
    deferred_log()->info("[audio] Started after the first explicit action");
  }
}

}  // namespace kivo::app
