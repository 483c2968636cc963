/*
 * Tests timed waits, mostly on a manual clock that the tests move by hand, so hours and seconds
 * pass without real delay. The usual course is to start a waiter on its own thread, let the clock
 * report it as blocked, and then advance time, raise a flag or request a stop. The inner blocks
 * matter: closing one destroys the jthread, which requests stop and joins, and only then is it
 * correct to read what the waiter wrote.
 */
#include "kivo-base/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace kivo::base::clock_test {
namespace {

using namespace std::chrono_literals;

// Yields until `clock` has `count` blocked waiters; only ever spins for scheduling latency.
void await_waiters(const ManualClock& clock, std::size_t count) {
  // A failed ASSERT returns from this helper only, so the calling test carries on.
  ASSERT_TRUE(clock.wait_for_waiter_count(count, 20s)) << clock.waiter_count() << " waiters";
}

// State a waiter watches, as a watchdog or a quit sequence would hold it.
struct Flag {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool set = false;

  void raise() {
    {
      // The flag changes under the mutex, so a waiter cannot miss it between testing its predicate
      // and going to sleep. Notifying after the unlock spares the woken thread from running into a
      // held mutex.
      std::lock_guard guard(mutex);
      set = true;
    }
    changed.notify_all();
  }
};

// Filled in by the waiter's thread without a lock, so tests read it after that thread has been
// joined.
struct WaitOutcome {
  bool ready = false;
  Clock::MonotonicTime returned_at;
};

// Waits on `flag` for `timeout` of `clock` time on its own thread.
std::jthread start_waiter(const Clock& clock, Flag& flag, std::chrono::nanoseconds timeout, WaitOutcome& outcome) {
  // The clock, flag and outcome are held by reference and must outlive the returned thread. The
  // jthread supplies the stop token itself.
  return std::jthread([&clock, &flag, timeout, &outcome](std::stop_token stop) {
    std::unique_lock lock(flag.mutex);
    // The deadline counts from when the waiter reads the clock, not from the call. A test that
    // advanced 3 s too early would move a 3 s deadline to 6 s, hence await_waiters before each
    // advance.
    const auto deadline = clock.now_monotonic() + timeout;
    outcome.ready = wait_until(clock, lock, flag.changed, deadline, stop, [&] { return flag.set; });
    outcome.returned_at = clock.now_monotonic();
  });
}

TEST(ManualClockTest, AdvanceMovesBothTimesAndSetWallOnlyTheWallTime) {
  const Clock::WallTime wall_start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  ManualClock clock(wall_start);
  const auto monotonic_start = clock.now_monotonic();

  clock.advance(1500ms);
  EXPECT_EQ(clock.now_monotonic() - monotonic_start, 1500ms);
  EXPECT_EQ(clock.now_wall() - wall_start, 1500ms);

  // Setting the wall clock back an hour must leave the monotonic time at 1500 ms.
  clock.set_wall(wall_start - 1h);
  EXPECT_EQ(clock.now_wall(), wall_start - 1h);
  EXPECT_EQ(clock.now_monotonic() - monotonic_start, 1500ms);
}

TEST(ManualClockTest, WaitReturnsAtOnceWhenReadyOrAlreadyLate) {
  ManualClock clock;
  Flag flag;
  std::unique_lock lock(flag.mutex);
  // A deadline equal to the current time already counts as reached, so this returns false without
  // blocking the only thread.
  EXPECT_FALSE(wait_until(clock, lock, flag.changed, clock.now_monotonic(), {}, [&] { return flag.set; }));
  flag.set = true;
  EXPECT_TRUE(wait_until(clock, lock, flag.changed, clock.now_monotonic() + 1h, {}, [&] { return flag.set; }));
  // The wait gives the lock back held, as the caller had it.
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ManualClockTest, WaiterTimesOutOnlyWhenAdvancedToTheDeadline) {
  ManualClock clock;
  const auto start = clock.now_monotonic();
  Flag flag;
  WaitOutcome outcome;
  {
    std::jthread waiter = start_waiter(clock, flag, 3s, outcome);
    await_waiters(clock, 1);
    // This step stops 1 s short of the deadline. A waiter that wrongly returned here could record
    // 2 s and fail the check on returned_at.
    clock.advance(2s);
    clock.advance(1s);
  }
  EXPECT_FALSE(outcome.ready);
  EXPECT_GE(outcome.returned_at - start, 3s);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClockTest, TheWaiterCountWaitSeesAWaiterComeAndGo) {
  ManualClock clock;
  // A zero timeout turns the call into a question about the present count.
  EXPECT_TRUE(clock.wait_for_waiter_count(0, 0s));
  EXPECT_FALSE(clock.wait_for_waiter_count(1, 0s));
  Flag flag;
  WaitOutcome outcome;
  {
    std::jthread waiter = start_waiter(clock, flag, 3s, outcome);
    EXPECT_TRUE(clock.wait_for_waiter_count(1, 20s));
    EXPECT_FALSE(clock.wait_for_waiter_count(0, 0s));
    flag.raise();
    EXPECT_TRUE(clock.wait_for_waiter_count(0, 20s));
  }
  EXPECT_TRUE(outcome.ready);
}

// A wait for a long deadline is told from a shorter one beside it, whichever came first.
TEST(ManualClockTest, TheDeadlineWaitSeesOnlyAWaitThatLastsLongEnough) {
  ManualClock clock;
  // The clock stands still in this test, so the deadlines lie at 1 s and 3 s, on either side of
  // this 2 s mark.
  const auto long_enough = clock.now_monotonic() + 2s;
  Flag short_flag;
  Flag long_flag;
  WaitOutcome short_outcome;
  WaitOutcome long_outcome;
  {
    std::jthread short_waiter = start_waiter(clock, short_flag, 1s, short_outcome);
    await_waiters(clock, 1);
    EXPECT_FALSE(clock.wait_for_waiter_until(long_enough, 0s)) << "a wait of 1 s counts as one of 2 s";
    std::jthread long_waiter = start_waiter(clock, long_flag, 3s, long_outcome);
    EXPECT_TRUE(clock.wait_for_waiter_until(long_enough, 20s));
    short_flag.raise();
    // Both waits were in place, so a count of 1 means the short one has left. Asking earlier could
    // find both still registered.
    await_waiters(clock, 1);
    EXPECT_TRUE(clock.wait_for_waiter_until(long_enough, 0s)) << "the long wait is still there alone";
    long_flag.raise();
    await_waiters(clock, 0);
    EXPECT_FALSE(clock.wait_for_waiter_until(long_enough, 0s));
  }
  EXPECT_TRUE(short_outcome.ready);
  EXPECT_TRUE(long_outcome.ready);
}

TEST(ManualClockTest, NotifiedWaiterReturnsReadyBeforeTheDeadline) {
  ManualClock clock;
  const auto start = clock.now_monotonic();
  Flag flag;
  WaitOutcome outcome;
  {
    std::jthread waiter = start_waiter(clock, flag, 3s, outcome);
    await_waiters(clock, 1);
    flag.raise();
  }
  EXPECT_TRUE(outcome.ready);
  // Time was never advanced, so a waiter woken by the flag must read exactly the starting time.
  EXPECT_EQ(outcome.returned_at, start);
}

TEST(ManualClockTest, StopRequestEndsTheWait) {
  ManualClock clock;
  Flag flag;
  // Starts as true so that the false expected below can only come from the waiter.
  WaitOutcome outcome{true, {}};
  {
    std::jthread waiter = start_waiter(clock, flag, 3s, outcome);
    await_waiters(clock, 1);
    waiter.request_stop();
  }
  EXPECT_FALSE(outcome.ready);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClockTest, SleepUntilEndsAtTheDeadlineOrOnStop) {
  ManualClock clock;
  bool reached = false;
  {
    std::jthread sleeper([&](std::stop_token stop) { reached = sleep_until(clock, clock.now_monotonic() + 5s, stop); });
    await_waiters(clock, 1);
    clock.advance(5s);
  }
  EXPECT_TRUE(reached);

  {
    // reached is still true from the first half, so the second sleeper has to overwrite it.
    std::jthread sleeper([&](std::stop_token stop) { reached = sleep_until(clock, clock.now_monotonic() + 5s, stop); });
    await_waiters(clock, 1);
  }  // the jthread's destructor requests stop
  EXPECT_FALSE(reached);
}

// The real clock is only exercised where no real timeout has to pass.
TEST(RealClockTest, WaitsEndByStateStopOrAPastDeadline) {
  const Clock& clock = real_clock();
  Flag flag;
  {
    std::unique_lock lock(flag.mutex);
    EXPECT_FALSE(wait_until(clock, lock, flag.changed, clock.now_monotonic() - 1s, {}, [&] { return flag.set; }));
  }
  // Without a stop token, a deadline already past reports that it was reached.
  EXPECT_TRUE(sleep_until(clock, clock.now_monotonic() - 1s));

  WaitOutcome notified;
  {
    std::jthread waiter = start_waiter(clock, flag, 1h, notified);
    // The waiter may not have started yet, but the flag stays set, so it finds it true in either
    // order.
    flag.raise();
  }
  EXPECT_TRUE(notified.ready);

  Flag never;
  WaitOutcome stopped{true, {}};
  {
    // Nothing raises this flag, so the stop request from the destructor is what ends the one-hour
    // wait.
    std::jthread waiter = start_waiter(clock, never, 1h, stopped);
  }
  EXPECT_FALSE(stopped.ready);
}

// A wake word's waiter on each clock: a notify after the waiter read the count wakes it, whether
// the notify comes before or during its sleep, and the deadline still ends a wait nobody wakes.
TEST(WakeWordTest, ANotifyAfterTheCountWasReadEndsTheWaitOnEitherClock) {
  {
    const Clock& clock = real_clock();
    WakeWord word;
    // The count must be read before the notify: the wait compares against it and returns at once
    // when it has moved on.
    const std::uint32_t seen = word.count();
    word.notify();
    clock.wait_for_wake(word, seen, clock.now_monotonic() + 1h);  // returns at once
    EXPECT_NE(word.count(), seen);

    // Taken before the thread starts, so a notify that beats the waiter to its sleep is still
    // noticed.
    const std::uint32_t again = word.count();
    bool woken = false;
    std::jthread waiter([&] {
      clock.wait_for_wake(word, again, clock.now_monotonic() + 1h);
      woken = word.count() != again;
    });
    word.notify();
    waiter.join();
    EXPECT_TRUE(woken);

    const auto before = clock.now_monotonic();
    // Nobody notifies here, so the wait has to last until its 2 ms deadline.
    clock.wait_for_wake(word, word.count(), before + 2ms);
    EXPECT_GE(clock.now_monotonic() - before, 2ms);
  }
  {
    ManualClock clock;
    WakeWord word;
    bool woken = false;
    {
      const std::uint32_t seen = word.count();
      // The waiter loops on the count, so a return without a notify would send it back to waiting
      // instead of ending it.
      std::jthread waiter([&] {
        while (word.count() == seen) clock.wait_for_wake(word, seen, clock.now_monotonic() + 1h);
        woken = true;
      });
      await_waiters(clock, 1);
      word.notify();
    }
    EXPECT_TRUE(woken);
    EXPECT_EQ(clock.waiter_count(), 0u);

    bool returned = false;
    {
      std::jthread waiter([&] {
        clock.wait_for_wake(word, word.count(), clock.now_monotonic() + 5s);
        returned = true;
      });
      await_waiters(clock, 1);
      // Time has not moved since the waiter blocked, so adding 5 s to the present time gives
      // exactly its deadline.
      EXPECT_EQ(clock.next_deadline(), clock.now_monotonic() + 5s);
      clock.advance(5s);
    }
    EXPECT_TRUE(returned);
  }
}

TEST(RealClockTest, SleepUntilEndsOnStopLongBeforeItsDeadline) {
  // Starts as true so that false proves the sleeper reported the stop. The stop may even arrive
  // before the sleep begins, and the result must be the same.
  bool reached = true;
  {
    std::jthread sleeper(
        [&](std::stop_token stop) { reached = sleep_until(real_clock(), real_clock().now_monotonic() + 1h, stop); });
  }  // the jthread's destructor requests stop
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace kivo::base::clock_test
