#pragma once
// The one-slot channel over which the audio-passthrough thread sends its start report.
//
// The sender's end closes when it is dropped (also when the thread ends without a report); a
// report sent after the receiver gave up is discarded. Threads: one sender, one receiver.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kivo-base/clock.h"
#include "kivo-audio/realtime_log.h"

namespace kivo::app {

struct StartReport {
  // Success: the degradation reason (none when every selected output runs); else the failure text.
  std::expected<std::optional<std::string>, std::string> outcome;
  // After a failure: the session's queued log lines, for the receiver to write (the helper that
  // drains them never started).
  std::optional<audio::RealtimeLogReceiver> pending_log;
};

struct StartChannel {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<StartReport> report;
  bool sender_closed = false;
  bool receiver_closed = false;
};

class StartSender {
 public:
  explicit StartSender(std::shared_ptr<StartChannel> channel) : channel_(std::move(channel)) {}
  StartSender(const StartSender&) = delete;
  StartSender& operator=(const StartSender&) = delete;
  ~StartSender() { close(); }

  // False when the receiver is gone (the report is dropped).
  bool send(StartReport report) {
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->receiver_closed || channel_->report) return false;
      channel_->report = std::move(report);
    }
    channel_->changed.notify_all();
    return true;
  }

 private:
  void close() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_closed = true;
    }
    channel_->changed.notify_all();
  }
  std::shared_ptr<StartChannel> channel_;
};

// What the receiver got by `deadline`.
enum class StartWait : std::uint8_t { kReport, kClosed, kTimedOut };

// Waits for the report (moved into `out`), the sender's end or the deadline; then closes the
// receiver, so that a later report is discarded.
inline StartWait receive_start_report(StartChannel& channel, const base::Clock& clock,
                                      base::Clock::MonotonicTime deadline, std::optional<StartReport>& out) {
  std::unique_lock lock(channel.mutex);
  (void)base::wait_until(clock, lock, channel.changed, deadline, {},
                         [&] { return channel.report.has_value() || channel.sender_closed; });
  channel.receiver_closed = true;
  if (channel.report) {
    out = std::move(channel.report);
    channel.report.reset();
    return StartWait::kReport;
  }
  return channel.sender_closed ? StartWait::kClosed : StartWait::kTimedOut;
}

}  // namespace kivo::app
