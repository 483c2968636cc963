/*
 * Checks a mutex that owns its value and becomes poisoned when an exception leaves a scope holding
 * its guard. A poisoned lock yields an error that still carries a guard, so the data can be
 * inspected and repaired before the poison is cleared.
 */
#include "kivo-base/poison_mutex.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base::poison_mutex_test {
namespace {

// The guard lives inside the try block, so unwinding destroys it before the handler runs. The
// mutex is then released but poisoned, and value stays stored.
void fail_while_holding(PoisonMutex<int>& mutex, int value) {
  try {
    auto locked = mutex.lock();
    ASSERT_TRUE(locked.has_value());
    **locked = value;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutexTest, GuardGivesAccessAndReleasesCleanly) {
  PoisonMutex<std::vector<int>> mutex(2, 7);
  {
    auto locked = mutex.lock();
    ASSERT_TRUE(locked.has_value());
    (*locked)->push_back(9);
  }
  auto again = mutex.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, (std::vector<int>{7, 7, 9}));
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutexTest, ExceptionInLockedScopePoisonsUntilCleared) {
  PoisonMutex<int> mutex(1);
  fail_while_holding(mutex, 5);
  EXPECT_TRUE(mutex.is_poisoned());

  for (int attempt = 0; attempt < 2; ++attempt) {  // sticky
    auto locked = mutex.lock();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().text(), "poisoned lock: another task failed inside");
    EXPECT_EQ(*locked.error().guard(), 5);  // the half-updated data is still there
  }

  {
    // Repair happens through the guard taken out of the error. The block releases it before the
    // poison is cleared and the mutex is locked again.
    auto recovered = std::move(mutex.lock().error()).into_guard();
    *recovered = 0;
  }
  mutex.clear_poison();
  auto locked = mutex.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(**locked, 0);
}

// A guard taken and released normally while an unrelated exception unwinds must not poison.
TEST(PoisonMutexTest, CleanReleaseDuringAnotherUnwindDoesNotPoison) {
  PoisonMutex<int> mutex(0);
  struct LocksInDestructor {
    PoisonMutex<int>& mutex;
    // Runs while "unrelated" is unwinding, so an exception is already in flight when the lock is
    // taken. Testing merely for an active exception at release would poison wrongly.
    ~LocksInDestructor() {
      auto locked = mutex.lock();
      if (locked) **locked = 1;
    }
  };
  try {
    LocksInDestructor cleanup{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(**mutex.lock(), 1);
}

TEST(PoisonMutexTest, TryLockNeverBlocksAndReportsPoison) {
  PoisonMutex<int> mutex(0);
  {
    auto held = mutex.lock();
    bool acquired = true;
    std::jthread([&] { acquired = mutex.try_lock().has_value(); }).join();
    EXPECT_FALSE(acquired);
  }
  // The outer level tells whether the lock was obtained, the inner one whether it was poisoned.
  auto free = mutex.try_lock();
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
  // Gives the lock back; the helper below locks the same mutex on this thread.
  free.reset();

  fail_while_holding(mutex, 3);
  auto poisoned = mutex.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  ASSERT_FALSE(poisoned->has_value());
  EXPECT_EQ(*poisoned->error().guard(), 3);
}

}  // namespace
}  // namespace kivo::base::poison_mutex_test
