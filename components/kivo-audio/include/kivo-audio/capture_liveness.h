#pragma once
// Watching the microphone: the rule that tells the audio-passthrough loop when a capture stream
// has stalled, when to reopen it and when to give up.
//
//   CaptureLiveness liveness(clock.now_monotonic());
//   if (auto verdict = liveness.poll(clock.now_monotonic(), reconfiguring, observe_capture(state))) {
//     if (*verdict == LivenessVerdict::kReopen) reopener.request(take_capture(state), ...);  // below
//     if (*verdict == LivenessVerdict::kGiveUp) stop_with(kCaptureRecoveryFailedCode);
//   }
//
// A check runs every 500 ms. A stream that delivered and then stops gets 2 s, one that never
// delivered 5 s, a reconfiguration 3 s of grace; a device error or a missing stream is acted on at
// the next check after the grace. Two reopens are allowed per episode; 10 s of delivery after a
// reopen restores both. Instants are monotonic and come from the caller, so tests drive time.
//
// Threads: the audio-passthrough thread; a CaptureReopener's own thread does its opening.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/realtime_streams.h"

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

  // Books a reopen carried out by the session: `calls` calls of open_started_capture were made.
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

inline constexpr std::string_view kCaptureOpenerThreadName = "capture-opener";
inline constexpr std::size_t kCaptureOpenerStackBytes = 2 * 1024 * 1024;

// The session's reopens, off the audio-passthrough thread: a thread of its own, "capture-opener",
// releases the stalled stream it is handed, opens and starts the replacement on the session's
// device (open_started_capture) and, when that first call fails and the request allows it, waits
// kAttemptSpacing on the session's clock and calls it once more. The loop installs the stream it
// hands back (install_capture) and books the calls in its CaptureLiveness.
//
//   CaptureReopener reopener(input_name, clock);                          // before the streams start
//   reopener.request(capture_opening(state), take_capture(state), liveness.attempts() == 0);
//   ... every pass ...
//   if (auto done = reopener.take_result()) {
//     const bool opened = done->stream.has_value();
//     if (opened) (void)reopener.dispose(install_capture(state, std::move(*done->stream)));
//     verdict = liveness.record_reopen(clock.now_monotonic(), done->calls, opened);
//   }
//
// One request at a time. Request and result pass through one atomic phase word; the opener's wake
// is a futex word and the result notifies the state's capture wake, so the loop, which waits on
// that signal, sees the result at once. Neither side takes a lock the other takes, and nothing the
// loop calls allocates or waits. Stopping (the destructor) ends a pause at once, abandons the
// request and releases what the opener holds on its own thread.
class CaptureReopener {
 public:
  struct Result {
    std::expected<CaptureStream, AudioError> stream;
    std::uint8_t calls = 1;  // calls of open_started_capture made
  };

  // Starts the opener thread, which then sleeps until asked; the clock must outlive the reopener.
  // On a system that refuses the thread every request is refused.
  CaptureReopener(std::optional<std::string> device_name, const base::Clock& clock);
  ~CaptureReopener();
  CaptureReopener(const CaptureReopener&) = delete;
  CaptureReopener& operator=(const CaptureReopener&) = delete;

  // Hands the opener the stalled stream (released there) and asks for a replacement opened as
  // `opening` says; `retry` allows the second call after the pause. False while a request is in
  // flight or without the thread: the stalled stream is then released by its end here.
  bool request(CaptureOpening opening, std::optional<CaptureStream> stalled, bool retry);
  // A request is in flight: asked and its result not yet taken.
  bool in_flight() const noexcept;
  // The result once the opener has it; none before. Never waits.
  std::optional<Result> take_result();
  // Hands a stream the loop no longer wants to the opener, which releases it; false (the stream is
  // then released here) while a request is in flight or without the thread.
  bool dispose(std::optional<CaptureStream> stream);

 private:
  void run(std::stop_token stop);

  // kIdle: the loop may ask; kAsked, kDisposing: the opener's turn; kDone: the loop's result.
  enum Phase : std::uint32_t { kIdle, kAsked, kDisposing, kDone };

  CaptureOpening opening_;
  std::optional<std::string> device_name_;
  const base::Clock* clock_;
  std::atomic<std::uint32_t> phase_{kIdle};
  base::WakeWord asked_;
  // Written by the loop before kAsked and read by the opener after; the result the other way round.
  std::optional<CaptureStream> stalled_;
  bool retry_ = false;
  std::optional<Result> result_;
  std::optional<base::NamedThread> thread_;
};

}  // namespace kivo::audio
