#pragma once
// What the live session's tests share: a live voice for each test on a manual clock, over the
// process's audio routes, voice switching and pipeline settings, the device catalogue beside it,
// and a recorder of the events the session emits.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/tests/device_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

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

// A live voice of its own for one session test, on `session_clock`, over `session_routing`,
// `session_switching` and `session_pipeline`, with no pitch shift, noise suppression or high-pass
// filter, so that a test tone reaches the outputs as it went in, asking `lab_preview` (when given)
// whether a lab preview runs; each call makes another.
inline std::shared_ptr<LiveVoice> make_session_live_voice(std::shared_ptr<LabPreviewWatch> lab_preview = nullptr) {
  auto live = std::make_shared<LiveVoice>(
      session_clock(), session_routing(), session_switching(), session_pipeline(), LiveParameterSlot::create(),
      std::make_shared<ActiveLibraryVoice>(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<base::PoisonMutex<std::optional<std::string>>>(), std::move(lab_preview));
  live->state().live_parameters->update([](LiveParameters& values) {
    values.pitch_semitones = 0;
    values.noise_suppression = false;
    values.high_pass = false;
  });
  return live;
}

// The device catalogue beside it, on the same clock.
inline DeviceCatalogue& session_devices() { return *process_devices(session_clock()); }

// Puts the voice pipeline settings of the session tests back as at launch and the device catalogue
// as before its first discovery; returns the clock they run on.
inline const base::Clock& session_state_at_launch() {
  *hold(session_pipeline()->voice_pipeline_settings) = default_voice_pipeline_config();
  session_devices().audio_devices_discovered.store(false);
  return session_clock();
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
