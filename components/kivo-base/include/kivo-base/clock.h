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
// Thread-safe: any thread may read a clock or wait on it; a clock must outlive its waiters.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kivo::base {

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
};

// The system's steady and wall clocks.
class RealClock final : public Clock {
 public:
  MonotonicTime now_monotonic() const override;
  WallTime now_wall() const override;
  void block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                   MonotonicTime deadline, std::stop_token stop) const override;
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

  // Moves both times forward by `step` (not negative) and wakes every waiter to re-check.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time alone, as when the user changes the system time; monotonic waits are unaffected.
  void set_wall(WallTime wall);
  // How many threads are blocked in block_until right now, so a test can advance once a waiter is
  // known to be waiting.
  std::size_t waiter_count() const;
  // The earliest deadline that a blocked thread waits for and the clock has not reached yet, so a
  // test can move the clock exactly there: a waiter woken by an advance stays counted until it
  // runs, and stepping on while it has not run yet would move the clock past its deadline.
  std::optional<MonotonicTime> next_deadline() const;

 private:
  struct Waiter {
    std::condition_variable_any* condition;
    MonotonicTime deadline;
  };
  mutable std::mutex mutex_;
  WallTime wall_;
  MonotonicTime monotonic_;
  mutable std::vector<Waiter> waiters_;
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

// Blocks until the clock reaches `deadline` (true) or `stop` is requested first (false).
bool sleep_until(const Clock& clock, Clock::MonotonicTime deadline, std::stop_token stop = {});

}  // namespace kivo::base
