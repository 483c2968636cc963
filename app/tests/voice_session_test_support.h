#pragma once
// What the live session's tests share: the process's live voice on a manual clock, its cells
// put back to their launch values, the device catalogue beside it, and a recorder of the events
// the session emits.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/state/app_state/live_parameters.h"
#include "app/state/audio_routes/monitor_route.h"
#include "app/tests/device_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app::testing {

inline base::ManualClock& session_clock() {
  static base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  return clock;
}

// The audio routes' state of the session tests, one for the process, on `session_clock`.
inline const std::shared_ptr<AudioRouting>& session_routing() {
  static const std::shared_ptr<AudioRouting> routing = AudioRouting::create(session_clock());
  return routing;
}

// Voice switching of the session tests, one for the process.
inline const std::shared_ptr<VoiceSwitching>& session_switching() {
  static const std::shared_ptr<VoiceSwitching> switching = VoiceSwitching::create();
  return switching;
}

// The voice pipeline settings of the session tests, one for the process.
inline const std::shared_ptr<PipelineSettings>& session_pipeline() {
  static const std::shared_ptr<PipelineSettings> pipeline = PipelineSettings::create();
  return pipeline;
}

// The live voice the session tests run, one for the process, as it was made.
inline LiveVoice& session_live_voice_as_made() {
  static LiveVoice live(session_clock(), session_routing(), session_switching(), session_pipeline());
  return live;
}

// The device catalogue beside it, on the same clock.
inline DeviceCatalogue& session_devices() { return *process_devices(session_clock()); }

// Puts the session cells of the session tests' live voice and its monitor route back as at launch
// and the device catalogue as before its first discovery; returns the clock they run on.
inline const base::Clock& session_state_at_launch() {
  session_live_voice_as_made().audio_running->store(false);
  session_live_voice_as_made().primary_output_degraded->store(false);
  session_live_voice_as_made().live_parameters->update([](LiveParameters& values) {
    values.pitch_semitones = 0;
    values.noise_suppression = false;
    values.high_pass = false;
  });
  session_live_voice_as_made().pitch_range_semitones.store(12);
  session_live_voice_as_made().passthrough_active->store(true);
  session_live_voice_as_made().dsp_effects_enabled->store(false);
  session_live_voice_as_made().ai_processing_enabled->store(false);
  session_live_voice_as_made().studio_conversion_active->store(false);
  *session_live_voice_as_made().live_effect_chain->lock() = dsp::EffectChain();
  session_live_voice_as_made().monitor_route = std::make_shared<MonitorRouteState>(session_clock());
  *hold(session_pipeline()->voice_pipeline_settings) = default_voice_pipeline_config();
  session_devices().audio_devices_discovered.store(false);
  return session_clock();
}

// The live voice the session tests run, as `session_state_at_launch` left it, one for the process.
inline LiveVoice& session_live_voice() {
  LiveVoice& live = session_live_voice_as_made();
  live.listen_stop_requested->store(false);
  live.audio_stop_requested->store(false);
  return live;
}

// Waits (in real time, bounded) until the helper threads of ended sessions are gone, so that none
// outlives the test that started it.
inline bool session_helpers_ended() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running_session_helpers() != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct RecordedEvent {
  std::string name;
  base::json::Value payload;
};

// Records every event; any thread.
class EventRecorder {
 public:
  EventSink sink() {
    return [this](std::string name, base::json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(name), std::move(payload)});
    };
  }
  std::vector<RecordedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    for (RecordedEvent& event : take()) names.push_back(std::move(event.name));
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kivo::app::testing
