#pragma once
// The microphone level for the window's meter, sent as the event "input-level-changed" (a number,
// 0..1, as get_input_level answers) only while the reading moves, whatever the voice:
//
//   std::optional<InputMeterFeed> meter = spawn_input_meter(events, clock);  // at the start
//   meter->offer(level_e4, now);                                              // audio thread, per chunk
//   meter->stop();                                                            // at teardown: a last 0
//
// The audio thread only compares and, when the reading moved, at most once per
// kInputMeterInterval stores it and wakes "input-meter" (a futex wake: no lock, no allocation);
// "input-meter" sleeps until then and emits. A silent microphone wakes nothing and sends nothing,
// so an idle window is left alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/job_threads.h"

namespace kivo::app {

inline constexpr std::string_view kInputLevelEvent = "input-level-changed";
// The shortest time between two readings sent: the meter's own pace.
inline constexpr std::chrono::milliseconds kInputMeterInterval{70};
// Below this level (linear x 10000) the meter shows no voice: such readings are sent as 0, so a
// quiet room does not keep the window busy.
inline constexpr std::uint32_t kInputMeterFloorE4 = 30;
// A reading moves when it differs from the one sent last by more than this fraction of it (1/16,
// about half a decibel): a steady tone or hum sends once, not at every chunk's wavering.
inline constexpr std::uint32_t kInputMeterStepDivisor = 16;

struct InputMeterShared {
  std::atomic<std::uint32_t> level_e4{0};  // the reading to send
  base::WakeWord wake;
  std::stop_source stop;
};

// The audio thread's end of the meter.
class InputMeterFeed {
 public:
  explicit InputMeterFeed(std::shared_ptr<InputMeterShared> shared) : shared_(std::move(shared)) {}

  // The level of one chunk. Never blocks, locks or allocates.
  void offer(std::uint32_t level_e4, base::Clock::MonotonicTime now) noexcept;
  // The session ends: the meter falls to 0 and "input-meter" ends by itself.
  void stop() noexcept;

 private:
  std::shared_ptr<InputMeterShared> shared_;
  std::uint32_t sent_ = 0;
  std::optional<base::Clock::MonotonicTime> last_wake_;
};

// Starts "input-meter" on `owner`, emitting to `events`; none without events or when the thread
// could not be created.
std::optional<InputMeterFeed> spawn_input_meter(EventSink events, const base::Clock& clock,
                                                base::JobThreads& owner = base::process_job_threads());

}  // namespace kivo::app
