#pragma once
// Watching the microphone: the rule that tells the audio-passthrough loop when a capture stream
// has stalled, when to reopen it and when to give up.
//
//   CaptureLiveness liveness(clock.now_monotonic());
//   if (auto verdict = liveness.poll(clock.now_monotonic(), reconfiguring, observe_capture(state))) {
//     if (*verdict == LivenessVerdict::kReopen)
//       verdict = reopen_capture(state, liveness, input_name, clock, stop);   // may wait 1 s
//     if (*verdict == LivenessVerdict::kGiveUp) stop_with(kCaptureRecoveryFailedCode);
//   }
//
// A check runs every 500 ms. A stream that delivered and then stops gets 2 s, one that never
// delivered 5 s, a reconfiguration 3 s of grace; a device error or a missing stream is acted on at
// the next check after the grace. Two reopens are allowed per episode; 10 s of delivery after a
// reopen restores both. Instants are monotonic and come from the caller, so tests drive time.
//
// Threads: the audio-passthrough thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "kivo-base/clock.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

// The failure code with which the session stops its audio after giving up.
inline constexpr std::string_view kCaptureRecoveryFailedCode = "AUDIO_CAPTURE_RECOVERY_FAILED";

enum class LivenessVerdict : std::uint8_t { kAlive, kWait, kReopen, kGiveUp };

// What a check reads of the engine's capture slot.
struct CaptureObservation {
  bool stream_present = false;
  bool stream_error = false;
  std::uint64_t callback_count = 0;  // 0 without a stream
};

// Reads the three values under the capture lock.
CaptureObservation observe_capture(RealtimeState& state);

class CaptureLiveness {
 public:
  using Instant = base::Clock::MonotonicTime;

  static constexpr std::chrono::milliseconds kCheckInterval{500};
  static constexpr std::chrono::seconds kReconfigureGrace{3};
  static constexpr std::chrono::seconds kStallAfterDelivery{2};
  static constexpr std::chrono::seconds kStallBeforeDelivery{5};
  static constexpr std::chrono::seconds kRecoveryStreak{10};
  static constexpr std::chrono::seconds kAttemptSpacing{1};
  static constexpr std::uint8_t kMaxAttempts = 2;

  // `loop_start`: when the passthrough loop started; the first check is due 500 ms later.
  explicit CaptureLiveness(Instant loop_start);

  // None until a check is due; otherwise runs the check. `reconfiguring`: the session reports an
  // audio reconfiguration since the previous check, or one still in progress.
  std::optional<LivenessVerdict> poll(Instant now, bool reconfiguring, const CaptureObservation& capture);

  // Books a reopen carried out by the session: `calls` calls of open_capture_for_engine were made.
  // Success restarts the watch (the new stream counts as not yet delivered, from `now`); failure
  // means give up.
  LivenessVerdict record_reopen(Instant now, std::uint8_t calls, bool success);

  std::uint8_t attempts() const noexcept { return attempts_; }
  bool delivered() const noexcept { return delivered_; }

 private:
  LivenessVerdict check(Instant now, bool reconfiguring, const CaptureObservation& capture);

  Instant next_check_;
  std::optional<Instant> grace_until_;
  std::uint64_t last_count_ = 0;
  bool delivered_ = false;
  std::optional<Instant> streak_start_;
  Instant last_ok_;
  std::uint8_t attempts_ = 0;
  std::optional<Instant> last_attempt_;
};

// The session's reopen: open_capture_for_engine with `device_name`; when that first call fails and
// no attempt was made yet in this episode, waits 1 s on `clock` (abandoning the reopen when `stop`
// is requested, checked every 25 ms) and calls it once more. Books the calls in `liveness` and
// returns its verdict: kAlive after a success, kGiveUp after a failure. A stop during the pause
// abandons the reopen: kWait, nothing booked (the session is shutting down, not giving up).
LivenessVerdict reopen_capture(RealtimeState& state, CaptureLiveness& liveness,
                               std::optional<std::string_view> device_name, const base::Clock& clock,
                               std::stop_token stop);

}  // namespace kivo::audio
