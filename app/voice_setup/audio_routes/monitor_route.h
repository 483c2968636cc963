#pragma once
// The Hear Yourself route through its changes: what was asked for (configured), what was last
// confirmed (verified), what plays now (active), and the transition protocol the parties follow.
//
//   std::unique_lock lock(route.mutex());
//   MonitorRouteTicket ticket = route.begin_transition(lock, request);   // a new generation
//   lock.unlock();
//   ... the audio thread opens the device, then commit_transition(ticket) or fail_transition(g, code)
//   std::optional<MonitorRouteStatus> outcome = route.wait_for_outcome(ticket.generation, 15s);
//
// A begun transition replaces the pending one; a replaced ticket can no longer settle, and its
// waiters are released when a later generation settles. revision and generation only grow and
// saturate at the largest 64-bit value. The audio thread reads `published_generation`,
// `test_tone_revision` and `reopen_due_ms` without the lock and never waits on the condition.
//
// Threads: any. No operation calls out while it holds the route mutex. Timeouts and the reopen
// schedule run on the injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/audio_routes/monitor_route_status.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct MonitorRouteRequest {
  std::optional<std::string> device{};
  std::optional<std::string> device_id{};
  bool enabled = false;

  friend bool operator==(const MonitorRouteRequest&, const MonitorRouteRequest&) = default;
};

struct MonitorRouteTicket {
  MonitorRouteRequest request;
  std::uint64_t generation = 0;
};

struct ScheduledMonitorReopen {
  std::string code;
  base::Clock::MonotonicTime due;
  std::uint64_t revision = 0;
};

struct MonitorRecoveryMarker {
  std::uint64_t generation = 0;
  std::optional<std::string> code;
};

// True when the status shows the request configured and in effect (texts byte for byte).
bool satisfies(const MonitorRouteStatus& status, const MonitorRouteRequest& request);

class MonitorRouteState {
 public:
  static constexpr std::chrono::milliseconds kReopenDelay{500};
  static constexpr std::chrono::seconds kReopenQuietPeriod{30};

  explicit MonitorRouteState(const base::Clock& clock);

  std::mutex& mutex() { return mutex_; }

  // The caller holds the lock.
  MonitorRouteTicket begin_transition(const std::unique_lock<std::mutex>& held, const MonitorRouteRequest& request);
  MonitorRouteStatus snapshot(const std::unique_lock<std::mutex>& held) const;

  void commit_transition(const MonitorRouteTicket& ticket);
  void fail_transition(std::uint64_t generation, std::string_view code);
  // The snapshot once `generation` or a later one settled; none on time-out.
  std::optional<MonitorRouteStatus> wait_for_outcome(std::uint64_t generation, std::chrono::nanoseconds timeout);
  MonitorRouteRequest configured_request();
  MonitorRouteStatus status();  // locks, snapshots

  // The pending ticket when its generation is `generation` (the audio thread's copy).
  std::optional<MonitorRouteTicket> pending_ticket(std::uint64_t generation);

  // The running monitor output failed with `code`: schedules a reopen 500 ms later when no
  // transition is pending, the route is requested on and no reopen succeeded in the last 30 s;
  // otherwise records the failure. True when a reopen was scheduled.
  bool report_stream_failure(std::string_view code);
  // Records a stream failure: the output is gone; failed with the code unless a ticket is pending.
  void record_stream_failure(std::string_view code);
  // A due reopen (checked against `reopen_due_ms` first): begins a transition with the configured
  // request and marks it as a recovery remembering the stream code. None when nothing is due or
  // the conditions no longer hold.
  std::optional<MonitorRouteTicket> take_due_reopen();

  // After the audio engine stopped: the output is gone and nothing is verified; the phase opening
  // when the route is requested on, else disabled; failed with `failure_code` when given.
  void reset_after_audio_stop(std::optional<std::string_view> failure_code);

  std::atomic<std::uint64_t> published_generation{0};
  std::atomic<std::uint64_t> test_tone_revision{0};
  std::atomic<std::uint64_t> reopen_due_ms{0};

 private:
  std::uint64_t elapsed_ms(base::Clock::MonotonicTime at) const;

  const base::Clock& clock_;
  const base::Clock::MonotonicTime epoch_;
  std::mutex mutex_;
  std::condition_variable_any settled_;
  // Under mutex_.
  MonitorRouteStatus fields_;
  std::uint64_t settled_generation_ = 0;
  std::optional<MonitorRouteTicket> pending_;
  std::optional<ScheduledMonitorReopen> scheduled_reopen_;
  std::optional<MonitorRecoveryMarker> recovery_marker_;
  std::optional<base::Clock::MonotonicTime> reopened_at_;
  std::size_t waiters_ = 0;
};

inline constexpr std::string_view kMonitorAudioNotRunningText =
    "[MONITOR_AUDIO_NOT_RUNNING] Audio must be running before Hear Yourself can be enabled";

// The change path while the audio engine is not running: a disable begins and commits at once.
std::expected<MonitorRouteStatus, std::string> request_monitor_route(MonitorRouteState& state,
                                                                     const MonitorRouteRequest& request);

// Saves the device and its id (absent clears them) in the settings file at `config_file` under
// the settings file lock; a revoked control client fails first.
std::expected<void, std::string> persist_monitor_device(const std::atomic<bool>* client_revoked,
                                                        const std::filesystem::path& config_file,
                                                        const MonitorRouteRequest& request);

}  // namespace kivo::app
