/*
 * Drives the monitor route as a state machine in which each transition has a generation and only
 * the pending ticket can settle it. begin_transition publishes the generation, and
 * commit_transition or fail_transition then records the result and wakes the waiters. A stream
 * failure outside a transition can schedule a delayed reopen, which take_due_reopen turns into an
 * ordinary transition. The mutex guards the whole record, while the atomics let a polling thread
 * see that there is work without locking.
 */
#include "app/voice_setup/audio_routes/monitor_route.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"

namespace kivo::app {
namespace {

// Stops at the maximum instead of wrapping to 0, because generations are compared by order in
// wait_for_outcome.
void bump(std::uint64_t& counter) {
  if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

// The configured fields alone are not enough: they change as soon as a transition begins, so the
// phase and the active output must agree as well. An enable that is still opening therefore does
// not satisfy its request.
bool satisfies(const MonitorRouteStatus& status, const MonitorRouteRequest& request) {
  if (status.configured_device != request.device || status.configured_device_id != request.device_id ||
      status.requested_enabled != request.enabled) {
    return false;
  }
  if (request.enabled) {
    return status.phase == MonitorRoutePhase::kActive && status.active_enabled && status.active_device == request.device;
  }
  return status.phase == MonitorRoutePhase::kDisabled && !status.active_enabled;
}

MonitorRouteState::MonitorRouteState(const base::Clock& clock) : clock_(clock), epoch_(clock.now_monotonic()) {}

// Truncates to whole milliseconds since construction and clamps earlier times to 0.
// take_due_reopen has to allow for that truncation.
std::uint64_t MonitorRouteState::elapsed_ms(base::Clock::MonotonicTime at) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - epoch_).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// `held` only makes the caller show a lock; the function does not check that it owns this route's
// mutex. Configured fields change at once, but verified and active ones keep their old values
// until the transition settles.
MonitorRouteTicket MonitorRouteState::begin_transition(const std::unique_lock<std::mutex>& held,
                                                       const MonitorRouteRequest& request) {
  (void)held;
  // A new transition supersedes a reopen still waiting for its time. `reopen_due_ms` keeps its old
  // value, which take_due_reopen clears when it next finds the time reached.
  scheduled_reopen_.reset();
  if (recovery_marker_) recovery_marker_->code.reset();
  bump(fields_.revision);
  bump(fields_.generation);
  const std::uint64_t generation = fields_.generation;
  fields_.configured_device = request.device;
  fields_.configured_device_id = request.device_id;
  fields_.requested_enabled = request.enabled;
  pending_ = MonitorRouteTicket{request, generation};
  fields_.phase = MonitorRoutePhase::kOpening;
  fields_.failure_code.reset();
  // Stored last, with the ticket already in place. A reader that sees the new generation fetches
  // the ticket through pending_ticket, which gives none if another transition has replaced it.
  published_generation.store(generation, std::memory_order_release);
  return *pending_;
}

MonitorRouteStatus MonitorRouteState::snapshot(const std::unique_lock<std::mutex>& held) const {
  (void)held;
  return fields_;
}

void MonitorRouteState::commit_transition(const MonitorRouteTicket& ticket) {
  std::unique_lock lock(mutex_);
  // A replaced ticket is ignored without an error. If generation 5 was replaced by 6, committing 5
  // changes nothing and 6 stays pending.
  if (!pending_ || pending_->generation != ticket.generation) return;
  bump(fields_.revision);
  fields_.verified_device = ticket.request.device;
  fields_.verified_device_id = ticket.request.device_id;
  fields_.verified_enabled = ticket.request.enabled;
  if (ticket.request.enabled) {
    fields_.active_device = ticket.request.device;
    fields_.active_enabled = true;
    fields_.phase = MonitorRoutePhase::kActive;
  } else {
    fields_.active_device.reset();
    fields_.active_enabled = false;
    fields_.phase = MonitorRoutePhase::kDisabled;
  }
  fields_.failure_code.reset();
  settled_generation_ = ticket.generation;
  pending_.reset();
  // The exchange uses up the marker whatever it holds. Only a committed recovery sets
  // `reopened_at_`, so an ordinary change of route does not start the quiet period.
  if (auto marker = std::exchange(recovery_marker_, std::nullopt); marker && marker->code &&
                                                                     marker->generation == ticket.generation) {
    reopened_at_ = clock_.now_monotonic();
  }
  const bool wake = waiters_ > 0;
  // Unlocking first lets a woken waiter take the mutex without blocking on this thread.
  lock.unlock();
  if (wake) settled_.notify_all();
}

void MonitorRouteState::fail_transition(std::uint64_t generation, std::string_view code) {
  std::unique_lock lock(mutex_);
  if (!pending_ || pending_->generation != generation) return;
  std::string recorded(code);
  // When a recovery fails, the stream error that caused it is recorded in place of `code`, so the
  // status shows the original failure.
  if (auto marker = std::exchange(recovery_marker_, std::nullopt); marker && marker->code &&
                                                                     marker->generation == generation) {
    recorded = *marker->code;
  }
  bump(fields_.revision);
  fields_.phase = MonitorRoutePhase::kFailed;
  fields_.failure_code = std::move(recorded);
  settled_generation_ = generation;
  pending_.reset();
  const bool wake = waiters_ > 0;
  lock.unlock();
  if (wake) settled_.notify_all();
}

// The deadline is fixed before the mutex is taken, so time spent waiting for the lock counts
// against `timeout`. A waiter for generation 5 is also released when 6 settles, and the status it
// gets is then the current one, not the outcome of 5.
std::optional<MonitorRouteStatus> MonitorRouteState::wait_for_outcome(std::uint64_t generation,
                                                                      std::chrono::nanoseconds timeout) {
  const auto deadline = clock_.now_monotonic() + timeout;
  std::unique_lock lock(mutex_);
  ++waiters_;
  const bool done = base::wait_until(clock_, lock, settled_, deadline, {},
                                     [&] { return settled_generation_ >= generation; });
  --waiters_;
  if (!done) return std::nullopt;
  return fields_;
}

MonitorRouteRequest MonitorRouteState::configured_request() {
  std::lock_guard lock(mutex_);
  return {fields_.configured_device, fields_.configured_device_id, fields_.requested_enabled};
}

MonitorRouteStatus MonitorRouteState::status() {
  std::lock_guard lock(mutex_);
  return fields_;
}

std::optional<MonitorRouteTicket> MonitorRouteState::pending_ticket(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->generation != generation) return std::nullopt;
  return pending_;
}

// The revision bump also voids a scheduled reopen, since take_due_reopen compares revisions. With
// a ticket pending, phase and failure code are left for that ticket to settle.
void MonitorRouteState::record_stream_failure(std::string_view code) {
  std::lock_guard lock(mutex_);
  bump(fields_.revision);
  fields_.active_device.reset();
  fields_.active_enabled = false;
  if (!pending_) {
    fields_.phase = MonitorRoutePhase::kFailed;
    fields_.failure_code = std::string(code);
  }
}

bool MonitorRouteState::report_stream_failure(std::string_view code) {
  const auto now = clock_.now_monotonic();
  {
    std::lock_guard lock(mutex_);
    // This keeps a device that fails repeatedly from being reopened in a loop. After a recovery at
    // 100 s, a failure at 129 s is only recorded, while one at 130 s schedules a reopen again.
    const bool reopened_lately = reopened_at_ && now - *reopened_at_ < kReopenQuietPeriod;
    if (!pending_ && !reopened_lately && fields_.requested_enabled) {
      bump(fields_.revision);
      fields_.active_device.reset();
      fields_.active_enabled = false;
      fields_.phase = MonitorRoutePhase::kOpening;
      fields_.failure_code.reset();
      const auto due = now + kReopenDelay;
      scheduled_reopen_ = ScheduledMonitorReopen{std::string(code), due, fields_.revision};
      // Zero means that nothing is scheduled, so a due time that rounds down to 0 is stored as 1.
      reopen_due_ms.store(std::max<std::uint64_t>(elapsed_ms(due), 1), std::memory_order_release);
      return true;
    }
  }
  // Called after the block above has released the mutex, because record_stream_failure locks it
  // again.
  record_stream_failure(code);
  return false;
}

std::optional<MonitorRouteTicket> MonitorRouteState::take_due_reopen() {
  const std::uint64_t due_ms = reopen_due_ms.load(std::memory_order_acquire);
  const auto now = clock_.now_monotonic();
  if (due_ms == 0 || elapsed_ms(now) < due_ms) return std::nullopt;
  std::unique_lock lock(mutex_);
  std::optional<ScheduledMonitorReopen> taken = std::exchange(scheduled_reopen_, std::nullopt);
  // The unlocked check works in whole milliseconds and can pass slightly early. A reopen due at
  // 12500.7 ms is stored as 12500, so a poll at 12500.2 gets this far and must put it back.
  if (taken && taken->due > now) {
    scheduled_reopen_ = std::move(taken);
    return std::nullopt;
  }
  reopen_due_ms.store(0, std::memory_order_release);
  // Any status change since scheduling cancels the reopen. One scheduled at revision 7 is dropped
  // if an audio stop has raised the revision to 8.
  if (!taken || taken->revision != fields_.revision || pending_ || !fields_.requested_enabled) return std::nullopt;
  const MonitorRouteRequest request{fields_.configured_device, fields_.configured_device_id, fields_.requested_enabled};
  MonitorRouteTicket ticket = begin_transition(lock, request);
  // Set after begin_transition, which supplies the generation that the marker must match when the
  // ticket settles.
  recovery_marker_ = MonitorRecoveryMarker{ticket.generation, taken->code};
  return ticket;
}

// The revision bump makes any scheduled reopen stale, so it cannot start after the stop. The
// configured request is kept.
void MonitorRouteState::reset_after_audio_stop(std::optional<std::string_view> failure_code) {
  std::lock_guard lock(mutex_);
  fields_.verified_device.reset();
  fields_.verified_device_id.reset();
  bump(fields_.revision);
  fields_.failure_code.reset();
  fields_.active_device.reset();
  fields_.active_enabled = false;
  fields_.phase = fields_.requested_enabled ? MonitorRoutePhase::kOpening : MonitorRoutePhase::kDisabled;
  if (!failure_code) return;
  bump(fields_.revision);
  fields_.phase = MonitorRoutePhase::kFailed;
  fields_.failure_code = std::string(*failure_code);
}

std::expected<MonitorRouteStatus, std::string> request_monitor_route(MonitorRouteState& state,
                                                                     const MonitorRouteRequest& request) {
  // Refused before any state is touched, so a failed enable leaves the configured route as it was.
  if (request.enabled) return std::unexpected(std::string(kMonitorAudioNotRunningText));
  MonitorRouteTicket ticket;
  {
    std::unique_lock lock(state.mutex());
    ticket = state.begin_transition(lock, request);
  }
  state.commit_transition(ticket);
  return state.status();
}

std::expected<void, std::string> persist_monitor_device(const std::atomic<bool>* client_revoked,
                                                        const std::filesystem::path& config_file,
                                                        const MonitorRouteRequest& request) {
  if (client_revoked != nullptr && client_revoked->load()) {
    return std::unexpected(std::string("[CONTROL_REVOKED] This connection was removed."));
  }
  // Held across both load and save, so another writer using this lock cannot have its settings
  // overwritten by an older copy.
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(config_file);
  config.audio.monitor_device = request.device;
  config.audio.monitor_device_id = request.device_id;
  if (auto saved = config.save_to(config_file); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace kivo::app
