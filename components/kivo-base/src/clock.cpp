#include "kivo-base/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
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

void WakeWord::notify() noexcept {
  word_.fetch_add(1, std::memory_order_seq_cst);
  // Sequentially consistent on both sides: either the sleeper sees the new count before it
  // sleeps, or this sees the sleeper and wakes it.
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WakeWord::sleep_while(std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (word_.load(std::memory_order_seq_cst) == seen) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the steady clock's own.
    timespec until{};
    if (deadline) {
      const auto since = deadline->time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      until.tv_sec = static_cast<time_t>(std::max<std::int64_t>(seconds.count(), 0));
      until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
      if (seconds.count() < 0) until.tv_nsec = 0;
    }
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void Clock::wait_for_wake(WakeWord& /*word*/, std::uint32_t /*seen*/, MonotonicTime deadline) const {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  block_until(lock, condition, deadline, {});
}

Clock::MonotonicTime RealClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::now_wall() const { return std::chrono::system_clock::now(); }

void RealClock::block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                            MonotonicTime deadline, std::stop_token stop) const {
  condition.wait_until(lock, std::move(stop), deadline, WokenOnce{});
}

void RealClock::wait_for_wake(WakeWord& word, std::uint32_t seen, MonotonicTime deadline) const {
  word.sleep_while(seen, deadline);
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
  waiters_changed_.notify_all();
  BothLocks both{lock, own};
  condition.wait(both, std::move(stop), WokenOnce{});
  waiters_.erase(std::ranges::find(waiters_, &condition, &Waiter::condition));
  waiters_changed_.notify_all();
}

void ManualClock::wait_for_wake(WakeWord& word, std::uint32_t seen, MonotonicTime deadline) const {
  {
    std::lock_guard guard(mutex_);
    if (monotonic_ >= deadline) return;
    waiters_.push_back({nullptr, deadline, &word});
    waiters_changed_.notify_all();
  }
  // An advance between the registration and the sleep has already moved the word past `seen`.
  word.sleep_while(seen, std::nullopt);
  std::lock_guard guard(mutex_);
  waiters_.erase(std::ranges::find(waiters_, &word, &Waiter::word));
  waiters_changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step.count() < 0) std::terminate();  // time never runs backwards
  std::lock_guard guard(mutex_);
  monotonic_ += step;
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  for (const Waiter& waiter : waiters_) {
    if (waiter.word != nullptr) {
      waiter.word->notify();
    } else {
      waiter.condition->notify_all();
    }
  }
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard guard(mutex_);
  wall_ = wall;
}

std::size_t ManualClock::waiter_count() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

bool ManualClock::wait_for_waiter_count(std::size_t count, std::chrono::nanoseconds limit) const {
  std::unique_lock guard(mutex_);
  return waiters_changed_.wait_for(guard, limit, [&] { return waiters_.size() == count; });
}

bool ManualClock::wait_for_waiter_until(MonotonicTime at_least, std::chrono::nanoseconds limit) const {
  std::unique_lock guard(mutex_);
  return waiters_changed_.wait_for(guard, limit, [&] {
    return std::ranges::any_of(waiters_, [&](const Waiter& waiter) { return waiter.deadline >= at_least; });
  });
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
  // A word on this stack and a stop callback held here: nothing is allocated, and the stop's
  // request wakes the sleep.
  WakeWord woken;
  std::stop_callback on_stop(stop, [&woken]() noexcept { woken.notify(); });
  while (true) {
    const std::uint32_t seen = woken.count();
    if (clock.now_monotonic() >= deadline) return true;
    if (stop.stop_requested()) return false;
    clock.wait_for_wake(woken, seen, deadline);
  }
}

}  // namespace kivo::base
