/*
 * Runs voice selections and monitor route changes on threads of their own and refuses a second one
 * while the first is busy. Claims are made on the calling thread, so a refusal is returned
 * directly; later voice failures arrive as events. The claim travels with the thread's body and is
 * given back when the run ends or the thread fails to start.
 */
#include "app/live/voice_controls/voice_monitor_control.h"

#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "kivo-base/json.h"

namespace kivo::app {

// Swapping the list out releases the mutex before the entries are destroyed, so the joins do not
// run while it is held.
ControlThreads::~ControlThreads() {
  std::list<Entry> entries;
  entries.swap(*hold(entries_));
}

base::Result<void> ControlThreads::start(std::string name, std::function<void()> body) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the finished
  // threads are joined after the mutex is released.
  std::list<Entry> finished;
  auto entries = hold(entries_);
  for (auto it = entries->begin(); it != entries->end();) {
    // Fetched before the splice, which moves the node into the other list; advancing `it`
    // afterwards would walk that list instead.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), *entries, it);
    it = next;
  }
  // Shared by the list entry and the thread body, so it stays valid whichever of them goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::NamedThread::start(std::move(name), 0, [body = std::move(body), done] {
    body();
    done->store(true);
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  entries->push_back(Entry{done, std::move(*thread)});
  return {};
}

base::Result<VoiceActivationGuard> begin_voice_selection(LiveVoice& live, const VoiceEventSink& events,
                                                         const VoiceTarget& target) {
  auto lease = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
  if (!lease) return base::fail(std::string(voice_switch_refusal_text(lease.error())));
  bool expected = false;
  if (!live.state().switching->voice_activation_busy.compare_exchange_strong(expected, true)) {
    return base::fail(std::string(kVoiceActivationBusyText));  // the lease is released here
  }
  PendingVoiceTicket ticket = mark_voice_selection_pending(live.state().pending_voice, events, target);
  return VoiceActivationGuard(&live.state().switching->voice_activation_busy, std::move(ticket), std::move(*lease));
}

base::Result<void> start_voice_control(ControlThreads& threads, LiveVoice& live, const VoiceEventSink& events,
                                       const VoiceTarget& target,
                                       VoiceSwitchRun switch_voice) {
  auto guard = begin_voice_selection(live, events, target);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // std::function needs a copyable callable, so the guard sits behind a shared pointer instead of
  // being captured directly.
  auto run = std::make_shared<VoiceActivationGuard>(std::move(*guard));
  auto started = threads.start("voice-control", [run, target, events, switch_voice = std::move(switch_voice)]() mutable {
    // Moves the lease out of the guard, leaving it empty, so the lease ends with the switch while
    // the loading flag and pending mark last until the guard is reset.
    std::optional<VoiceSwitchLease> lease = std::exchange(run->lease(), std::nullopt);
    base::Result<void> done;
    try {
      done = switch_voice(target, std::move(lease));
    } catch (const std::exception& error) {
      // A thrown error becomes an ordinary failure, so it takes the same event path and the guard
      // is still released.
      done = base::fail(error.what());
    }
    if (!done && events) events("control-action-error", base::json::Value(done.error().text()));
    run.reset();  // clears the loading flag and the pending voice if still the newest
    // Sent after the guard is gone, so a listener that queries state in response no longer finds
    // this run's loading flag.
    if (events) events("control-state-changed", base::json::Value());
  });
  if (!started) return base::fail(std::string(kVoiceThreadFailed));  // the run, and its guard, went with the body
  return {};
}

// The flag is claimed before the thread exists, so of two simultaneous requests one gets the busy
// error. The shared pointer keeps the flag alive for the thread.
base::Result<void> start_monitor_control(ControlThreads& threads, std::shared_ptr<std::atomic<bool>> monitor_job,
                                         MonitorRequest request, MonitorJobRun run_monitor_job) {
  bool expected = false;
  if (!monitor_job->compare_exchange_strong(expected, true)) return base::fail(std::string(kMonitorRouteBusy));
  auto started = threads.start("monitor-control", [monitor_job, request, run_monitor_job = std::move(run_monitor_job)] {
    try {
      run_monitor_job(request);
    } catch (const std::exception&) {
      // The job reports its own failures; the flag is cleared either way.
    }
    monitor_job->store(false, std::memory_order_release);
  });
  if (!started) {
    // The body never ran, so the flag must be cleared here or every later request would be refused
    // as busy.
    monitor_job->store(false, std::memory_order_release);
    return base::fail(std::string(kMonitorThreadFailed));
  }
  return {};
}

}  // namespace kivo::app
