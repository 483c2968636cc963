#include "kivo-base/clock.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace kivo::base {
namespace {

// Returns false on its first call only: a condition_variable_any wait with a stop token loops
// until its predicate holds, and block_until must come back after a single wake-up.
struct WokenOnce {
  bool first = true;
  bool operator()() { return !std::exchange(first, false); }
};

// Holds the caller's lock and the clock's own one as one lockable, so that checking the manual
// time and starting to wait are atomic with respect to advance().
struct BothLocks {
  std::unique_lock<std::mutex>& caller;
  std::unique_lock<std::mutex>& clock;
  void lock() {
    caller.lock();
    clock.lock();
  }
  void unlock() {
    clock.unlock();
    caller.unlock();
  }
};

}  // namespace

Clock::MonotonicTime RealClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::now_wall() const { return std::chrono::system_clock::now(); }

void RealClock::block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                            MonotonicTime deadline, std::stop_token stop) const {
  condition.wait_until(lock, std::move(stop), deadline, WokenOnce{});
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic) : wall_(wall), monotonic_(monotonic) {}

Clock::MonotonicTime ManualClock::now_monotonic() const {
  std::lock_guard guard(mutex_);
  return monotonic_;
}

Clock::WallTime ManualClock::now_wall() const {
  std::lock_guard guard(mutex_);
  return wall_;
}

void ManualClock::block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                              MonotonicTime deadline, std::stop_token stop) const {
  std::unique_lock own(mutex_);
  if (monotonic_ >= deadline) return;
  waiters_.push_back({&condition, deadline});
  BothLocks both{lock, own};
  condition.wait(both, std::move(stop), WokenOnce{});
  waiters_.erase(std::ranges::find(waiters_, &condition, &Waiter::condition));
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step.count() < 0) std::terminate();  // time never runs backwards
  std::lock_guard guard(mutex_);
  monotonic_ += step;
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  for (const Waiter& waiter : waiters_) waiter.condition->notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard guard(mutex_);
  wall_ = wall;
}

std::size_t ManualClock::waiter_count() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

std::optional<Clock::MonotonicTime> ManualClock::next_deadline() const {
  std::lock_guard guard(mutex_);
  std::optional<MonotonicTime> next;
  for (const Waiter& waiter : waiters_) {
    if (waiter.deadline > monotonic_ && (!next || waiter.deadline < *next)) next = waiter.deadline;
  }
  return next;
}

bool sleep_until(const Clock& clock, Clock::MonotonicTime deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  while (clock.now_monotonic() < deadline) {
    if (stop.stop_requested()) return false;
    clock.block_until(lock, condition, deadline, stop);
  }
  return true;
}

}  // namespace kivo::base
