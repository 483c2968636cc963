#pragma once
// Injectable clocks: every timeout, watchdog and retry reads time and waits through a Clock, so
// tests drive time by hand and never sleep.
//
//   // production                                  // test
//   Watchdog dog(kivo::base::real_clock());        ManualClock clock;  Watchdog dog(clock);
//                                                  clock.advance(std::chrono::seconds(3));
//
//   std::unique_lock lock(mutex_);
//   const auto deadline = clock_.now_monotonic() + std::chrono::seconds(3);
//   if (!kivo::base::wait_until(clock_, lock, done_changed_, deadline, stop, [&] { return done_; })) {
//     // timed out or stopped
//   }
//
// Timed waits use a std::condition_variable_any that the waiter's state changes notify as usual;
// the clock adds the deadline (a RealClock waits for the real steady clock, a ManualClock wakes
// its waiters whenever it is advanced) and the stop token.
//
// A thread that waits for another thread's work without a mutex on either side (the audio thread
// waiting for the capture's next chunk) waits on a WakeWord through the clock instead:
//
//   const std::uint32_t seen = word.count();     // before looking for work
//   if (!has_work()) clock.wait_for_wake(word, seen, deadline);
//   ...                                          // the producer, any thread: word.notify();
//
// Thread-safe: any thread may read a clock or wait on it; a clock must outlive its waiters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kivo::base {

// A count of wake-ups that one thread waits on (a Linux futex word). notify() never allocates,
// locks or blocks and makes a system call only while a thread sleeps on the word, so device
// callbacks may call it. A waiter reads count() before it looks for work and passes that value to
// Clock::wait_for_wake, so a notify between the look and the wait is never lost.
class WakeWord {
 public:
  // Any thread: counts one wake-up and wakes every thread sleeping on the word.
  void notify() noexcept;
  // Wake-ups so far, wrapping at 2^32.
  std::uint32_t count() const noexcept { return word_.load(std::memory_order_acquire); }

  // Sleeps while count() is still `seen`, at most until `deadline` on the steady clock (none:
  // until notified). May return spuriously. For clocks; callers use Clock::wait_for_wake.
  void sleep_while(std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual MonotonicTime now_monotonic() const = 0;
  virtual WallTime now_wall() const = 0;

  // One blocking step of wait_until: releases `lock` and blocks until `condition` is notified,
  // `stop` is requested or now_monotonic() reaches `deadline`, then holds `lock` again. May
  // return spuriously; call wait_until instead.
  virtual void block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                           MonotonicTime deadline, std::stop_token stop) const = 0;

  // Blocks until `word` counts a wake-up after `seen` or now_monotonic() reaches `deadline`; may
  // return spuriously, so callers re-check their work and the time. Allocates and locks nothing
  // shared on the real clock. A clock that does not override it cannot be woken by the word and
  // waits out the deadline through block_until.
  virtual void wait_for_wake(WakeWord& word, std::uint32_t seen, MonotonicTime deadline) const;
};

// The system's steady and wall clocks.
class RealClock final : public Clock {
 public:
  MonotonicTime now_monotonic() const override;
  WallTime now_wall() const override;
  void block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                   MonotonicTime deadline, std::stop_token stop) const override;
  void wait_for_wake(WakeWord& word, std::uint32_t seen, MonotonicTime deadline) const override;
};

// The process's RealClock; stateless, so sharing it is safe.
const Clock& real_clock();

// Time that moves only when told to. Both times start where the constructor puts them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime{}, MonotonicTime monotonic = MonotonicTime{});

  MonotonicTime now_monotonic() const override;
  WallTime now_wall() const override;
  void block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                   MonotonicTime deadline, std::stop_token stop) const override;
  // Returns on a wake-up of `word` and on every advance, which notifies the word.
  void wait_for_wake(WakeWord& word, std::uint32_t seen, MonotonicTime deadline) const override;

  // Moves both times forward by `step` (not negative) and wakes every waiter to re-check.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time alone, as when the user changes the system time; monotonic waits are unaffected.
  void set_wall(WallTime wall);
  // How many threads are blocked in block_until right now, so a test can advance once a waiter is
  // known to be waiting.
  std::size_t waiter_count() const;
  // Blocks until waiter_count() is `count`, at most `limit` of real time; true when it is. A test
  // waits here for a thread to reach its wait (or to leave it) instead of polling the count.
  bool wait_for_waiter_count(std::size_t count, std::chrono::nanoseconds limit) const;
  // Blocks until a thread waits for a deadline at or after `at_least`, at most `limit` of real
  // time; true when one does. It tells one wait from others that may come and go beside it (a
  // pause of a second beside a loop's shorter waits), which a count cannot.
  bool wait_for_waiter_until(MonotonicTime at_least, std::chrono::nanoseconds limit) const;
  // The earliest deadline that a blocked thread waits for and the clock has not reached yet, so a
  // test can move the clock exactly there: a waiter woken by an advance stays counted until it
  // runs, and stepping on while it has not run yet would move the clock past its deadline.
  std::optional<MonotonicTime> next_deadline() const;

 private:
  struct Waiter {
    std::condition_variable_any* condition = nullptr;
    MonotonicTime deadline;
    WakeWord* word = nullptr;  // for wait_for_wake, in place of the condition
  };
  mutable std::mutex mutex_;
  WallTime wall_;
  MonotonicTime monotonic_;
  mutable std::vector<Waiter> waiters_;
  mutable std::condition_variable waiters_changed_;  // notified whenever waiters_ changes
};

// Waits until `ready()` holds (true), or until `stop` is requested or the clock reaches
// `deadline` first (false). `lock` must hold the mutex guarding what `ready` reads and what the
// notifiers of `condition` change; `ready` runs with it held and must not block.
template <class Predicate>
bool wait_until(const Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                Clock::MonotonicTime deadline, std::stop_token stop, Predicate ready) {
  while (!ready()) {
    if (stop.stop_requested() || clock.now_monotonic() >= deadline) return false;
    clock.block_until(lock, condition, deadline, stop);
  }
  return true;
}

// Blocks until the clock reaches `deadline` (true) or `stop` is requested first (false). Allocates
// nothing on the real clock.
bool sleep_until(const Clock& clock, Clock::MonotonicTime deadline, std::stop_token stop = {});

}  // namespace kivo::base
