#include "app/live/voice_session/input_meter.h"

#include <utility>

#include "kivo-base/json.h"
#include "kivo-base/panic.h"

namespace kivo::app {

namespace {

// Whether `reading` differs from `sent` by more than the meter's step: to or from 0, or by more
// than 1/kInputMeterStepDivisor of the reading sent (a steady tone wavers by a unit or two).
bool moved(std::uint32_t reading, std::uint32_t sent) noexcept {
  if (reading == 0 || sent == 0) return reading != sent;
  const std::uint64_t difference = reading > sent ? reading - sent : sent - reading;
  return difference * kInputMeterStepDivisor > sent;
}

}  // namespace

void InputMeterFeed::offer(std::uint32_t level_e4, base::Clock::MonotonicTime now) noexcept {
  const std::uint32_t reading = level_e4 < kInputMeterFloorE4 ? 0 : level_e4;
  if (!moved(reading, sent_)) return;
  // A change within the interval waits: a later chunk sends the newest reading.
  if (last_wake_ && now - *last_wake_ < kInputMeterInterval) return;
  sent_ = reading;
  last_wake_ = now;
  shared_->level_e4.store(reading, std::memory_order_relaxed);
  shared_->wake.notify();
}

void InputMeterFeed::stop() noexcept {
  shared_->level_e4.store(0, std::memory_order_relaxed);
  shared_->stop.request_stop();
}

std::optional<InputMeterFeed> spawn_input_meter(EventSink events, const base::Clock& clock, base::JobThreads& owner) {
  if (!events) return std::nullopt;
  auto shared = std::make_shared<InputMeterShared>();
  auto body = [shared, events = std::move(events), &clock](std::stop_token stop) mutable {
    (void)base::catch_panic([&] {
      const std::stop_callback on_owner_stop(stop, [shared] { shared->stop.request_stop(); });
      const std::stop_callback on_stop(shared->stop.get_token(), [&wake = shared->wake] { wake.notify(); });
      std::uint32_t emitted = 0;
      const auto send_newest = [&] {
        const std::uint32_t reading = shared->level_e4.load(std::memory_order_relaxed);
        if (reading == emitted) return;
        emitted = reading;
        events(std::string(kInputLevelEvent), base::json::Value(static_cast<double>(reading) / 10000.0));
      };
      while (!shared->stop.stop_requested()) {
        // Read before looking, so that a wake after the look is not slept through.
        const std::uint32_t seen = shared->wake.count();
        send_newest();
        if (shared->stop.stop_requested()) break;
        clock.wait_for_wake(shared->wake, seen, base::Clock::MonotonicTime::max());
      }
      // The last reading (0 once the session ended).
      send_newest();
    });
  };
  if (!owner.start("input-meter", 0, std::move(body))) return std::nullopt;
  return InputMeterFeed(std::move(shared));
}

}  // namespace kivo::app
