/*
 * Decides when a capture stream has stalled and reopens it away from the thread that polls.
 * CaptureLiveness is a plain state machine fed with times and observations; it gives verdicts and
 * touches no stream. CaptureReopener owns a worker thread that closes the old stream and opens its
 * replacement. The two share no state: the result of a reopening has to be reported through
 * record_reopen, which restarts the stall timing.
 */
#include "kivo-audio/capture_liveness.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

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
  // Every check during a reconfiguration pushes the end of the grace out again, so it runs from
  // the last such check.
  if (reconfiguring) grace_until_ = now + kReconfigureGrace;

  const bool healthy = capture.stream_present && !capture.stream_error;
  if (healthy && capture.callback_count != last_count_) {
    if (!streak_start_) streak_start_ = now;
    // One callback after a reopening does not clear the attempts; progress has to span the whole
    // streak, or a stream that stalls again and again would never reach kGiveUp.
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

  // A stream that is present and without error gets time to show progress. One that is missing or
  // failed skips this allowance and goes straight to the attempt limits.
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
  // The sum is formed in unsigned and capped at 255: 250 plus 10 gives 255, where a wrap to 4
  // would allow fresh attempts.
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

CaptureReopener::CaptureReopener(std::optional<std::string> device_name, const base::Clock& clock)
    : device_name_(std::move(device_name)), clock_(&clock) {
  // Started last, when the members that run() reads are set. If the start fails, thread_ stays
  // empty and request() refuses.
  auto started = base::NamedThread::start(std::string(kCaptureOpenerThreadName), kCaptureOpenerStackBytes,
                                          [this](std::stop_token stop) { run(stop); });
  if (started) thread_.emplace(std::move(*started));
}

CaptureReopener::~CaptureReopener() {
  if (!thread_) return;
  thread_->request_stop();
  // The stop request alone does not end the idle wait, which watches asked_; without this the join
  // could last until the wait times out.
  asked_.notify();
  thread_->join();
}

bool CaptureReopener::request(CaptureOpening opening, std::optional<CaptureStream> stalled, bool retry) {
  // The plain members belong to the caller while the phase is kIdle and to the worker from kAsked
  // or kDisposing on. The release store of the phase hands them over, so they must be written
  // before it.
  if (!thread_ || phase_.load(std::memory_order_acquire) != kIdle) return false;
  opening_ = std::move(opening);
  stalled_ = std::move(stalled);
  retry_ = retry;
  phase_.store(kAsked, std::memory_order_release);
  asked_.notify();
  return true;
}

bool CaptureReopener::dispose(std::optional<CaptureStream> stream) {
  if (!stream) return true;
  if (!thread_ || phase_.load(std::memory_order_acquire) != kIdle) return false;
  stalled_ = std::move(stream);
  phase_.store(kDisposing, std::memory_order_release);
  asked_.notify();
  return true;
}

bool CaptureReopener::in_flight() const noexcept {
  const std::uint32_t phase = phase_.load(std::memory_order_acquire);
  // Disposing is left out because it yields no result to wait for, though a request is still
  // refused until it ends.
  return phase == kAsked || phase == kDone;
}

std::optional<CaptureReopener::Result> CaptureReopener::take_result() {
  if (phase_.load(std::memory_order_acquire) != kDone) return std::nullopt;
  std::optional<Result> taken = std::move(result_);
  result_.reset();
  phase_.store(kIdle, std::memory_order_release);
  return taken;
}

void CaptureReopener::run(std::stop_token stop) {
  // The idle wait is the system's, not the session's clock: a test's manual clock counts only the
  // pause as a waiter.
  const base::Clock& idle_clock = base::real_clock();
  while (!stop.stop_requested()) {
    // Read before the phase: a notify that comes between the two changes the count, and the wait
    // returns at once instead of missing it.
    const std::uint32_t seen = asked_.count();
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (phase != kAsked && phase != kDisposing) {
      idle_clock.wait_for_wake(asked_, seen, idle_clock.now_monotonic() + std::chrono::seconds(60));
      continue;
    }
    // The stalled stream stops before its replacement opens.
    stalled_.reset();
    if (phase == kDisposing) {
      phase_.store(kIdle, std::memory_order_release);
      continue;
    }
    const auto device = device_name_ ? std::optional<std::string_view>(*device_name_) : std::nullopt;
    Result result{open_started_capture(opening_, device), 1};
    if (!result.stream && retry_) {
      // A stop during the pause leaves the loop without a result.
      if (!base::sleep_until(*clock_, clock_->now_monotonic() + CaptureLiveness::kAttemptSpacing, stop)) break;
      result.calls = 2;
      result.stream = open_started_capture(opening_, device);
    }
    result_.emplace(std::move(result));
    phase_.store(kDone, std::memory_order_release);
    if (opening_.wake) opening_.wake->word.notify();
  }
  // Stopped: what this thread holds is released here, not by whoever destroys the reopener.
  stalled_.reset();
  result_.reset();
}

}  // namespace kivo::audio
