#include "kivo-audio/capture_liveness.h"

#include <algorithm>
#include <limits>

#include "kivo-audio/realtime_streams.h"

namespace kivo::audio {

CaptureObservation observe_capture(RealtimeState& state) {
  auto capture = state.capture.lock();
  if (!capture->has_value()) return {};
  const CaptureStream& stream = **capture;
  return {
      .stream_present = true,
      .stream_error = stream.stream_error && stream.stream_error->load(),
      .callback_count = stream.stats ? stream.stats->callback_count.load() : 0,
  };
}

CaptureLiveness::CaptureLiveness(Instant loop_start) : next_check_(loop_start + kCheckInterval), last_ok_(loop_start) {}

std::optional<LivenessVerdict> CaptureLiveness::poll(Instant now, bool reconfiguring,
                                                      const CaptureObservation& capture) {
  if (now < next_check_) return std::nullopt;
  next_check_ = now + kCheckInterval;
  return check(now, reconfiguring, capture);
}

LivenessVerdict CaptureLiveness::check(Instant now, bool reconfiguring, const CaptureObservation& capture) {
  if (reconfiguring) grace_until_ = now + kReconfigureGrace;

  const bool healthy = capture.stream_present && !capture.stream_error;
  if (healthy && capture.callback_count != last_count_) {
    if (!streak_start_) streak_start_ = now;
    if (now - *streak_start_ >= kRecoveryStreak) {
      attempts_ = 0;
      last_attempt_.reset();
    }
    delivered_ = true;
    last_count_ = capture.callback_count;
    last_ok_ = now;
    return LivenessVerdict::kAlive;
  }

  if (grace_until_ && now < *grace_until_) {
    last_ok_ = now;
    return LivenessVerdict::kAlive;
  }

  if (healthy) {
    grace_until_.reset();
    const auto allowed = delivered_ ? std::chrono::nanoseconds(kStallAfterDelivery)
                                    : std::chrono::nanoseconds(kStallBeforeDelivery);
    if (now - last_ok_ < allowed) return LivenessVerdict::kAlive;
  }

  if (attempts_ >= kMaxAttempts) return LivenessVerdict::kGiveUp;
  if (last_attempt_ && now - *last_attempt_ < kAttemptSpacing) {
    grace_until_.reset();
    streak_start_.reset();
    return LivenessVerdict::kWait;
  }
  return LivenessVerdict::kReopen;
}

LivenessVerdict CaptureLiveness::record_reopen(Instant now, std::uint8_t calls, bool success) {
  const unsigned total = unsigned{attempts_} + calls;
  attempts_ = static_cast<std::uint8_t>(std::min<unsigned>(total, std::numeric_limits<std::uint8_t>::max()));
  if (!success) return LivenessVerdict::kGiveUp;
  grace_until_.reset();
  streak_start_.reset();
  delivered_ = false;
  last_count_ = 0;
  last_attempt_ = now;
  // The reopened stream gets the full allowance of a stream that has not delivered yet, counted
  // from its opening rather than from the old stream's last progress.
  last_ok_ = now;
  return LivenessVerdict::kAlive;
}

LivenessVerdict reopen_capture(RealtimeState& state, CaptureLiveness& liveness,
                               std::optional<std::string_view> device_name, const base::Clock& clock,
                               std::stop_token stop) {
  std::uint8_t calls = 1;
  bool opened = open_capture_for_engine(state, device_name).has_value();
  if (!opened && liveness.attempts() == 0) {
    if (!base::sleep_until(clock, clock.now_monotonic() + CaptureLiveness::kAttemptSpacing, stop)) {
      return LivenessVerdict::kWait;
    }
    ++calls;
    opened = open_capture_for_engine(state, device_name).has_value();
  }
  return liveness.record_reopen(clock.now_monotonic(), calls, opened);
}

}  // namespace kivo::audio
