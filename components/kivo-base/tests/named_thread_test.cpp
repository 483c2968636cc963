/*
 * Checks threads that carry a full name, a stack size and a stop token, and whose start can fail
 * with an error value. Bodies report back through locals captured by reference, which are read
 * after a join or under a lock. The lifetime tests use a body that waits until stop is requested,
 * so a missing stop request shows up as a hang and not as a passing test.
 */
#include "kivo-base/named_thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::base::named_thread_test {
namespace {

// Linux limits a thread name to 16 bytes including the terminating null, which leaves 15 for the
// text.
std::string os_thread_name() {
  char name[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

// Blocks the calling thread until `stop` is requested, without a timeout.
void block_until_stopped(std::stop_token stop) {
  // The mutex and condition are local and the predicate is always false, so a stop request is the
  // one thing that can end this wait.
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  condition.wait(lock, stop, [] { return false; });
}

TEST(NamedThreadTest, KeepsTheFullNameAndGivesTheOsItsFirst15Bytes) {
  struct Case {
    const char* name;
    const char* os_name;
  };
  // The last name is 6 bytes plus five two-byte letters, 16 in all. A cut at 15 would halve the
  // fifth letter, so the whole letter goes and 14 bytes remain.
  const Case cases[] = {
      {"kivo-quit", "kivo-quit"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"kivo-quit-cleanup", "kivo-quit-clean"},
      {"kivo-x\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "kivo-x\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},  // no split 'ä'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_name;
    std::string seen_os_name;
    auto thread = NamedThread::start(c.name, 0, [&] {
      seen_name = current_thread_name();
      seen_os_name = os_thread_name();
    });
    ASSERT_TRUE(thread.has_value()) << thread.error().text();
    EXPECT_EQ(thread->name(), c.name);
    // The body writes both strings without a lock; the join makes them readable here.
    thread->join();
    EXPECT_EQ(seen_name, c.name);
    EXPECT_EQ(seen_os_name, c.os_name);
  }
}

TEST(NamedThreadTest, SetCurrentThreadNameNamesForeignThreads) {
  std::string seen_name;
  std::string seen_os_name;
  std::jthread([&] {
    EXPECT_EQ(current_thread_name(), "");
    set_current_thread_name("asio-worker-pool-1");
    seen_name = current_thread_name();
    seen_os_name = os_thread_name();
  }).join();
  EXPECT_EQ(seen_name, "asio-worker-pool-1");
  EXPECT_EQ(seen_os_name, "asio-worker-poo");
}

// glibc may hand out a cached stack larger than asked, so ask for more than the default.
TEST(NamedThreadTest, HonoursTheStackSize) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t default_stack_bytes = 0;
  pthread_attr_getstacksize(&defaults, &default_stack_bytes);
  pthread_attr_destroy(&defaults);
  const std::size_t stack_bytes = default_stack_bytes + 4 * 1024 * 1024;

  std::size_t seen_stack_bytes = 0;
  // A failed ASSERT inside the body leaves just the lambda. The size then stays 0 and the
  // comparison after the join fails too.
  auto thread = NamedThread::start("kivo-stack", stack_bytes, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &seen_stack_bytes);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  thread->join();
  EXPECT_GE(seen_stack_bytes, stack_bytes);
}

TEST(NamedThreadTest, RefusedStackSizeIsAnErrorValue) {
  // One byte is below the smallest stack pthreads accepts, so the start fails with EINVAL, whose
  // text ends the message.
  const auto thread = NamedThread::start("kivo-tiny", 1, [] {});
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().text(), "could not start thread \"kivo-tiny\": Invalid argument");
}

TEST(NamedThreadTest, DestructionRequestsStopAndJoins) {
  std::atomic<bool> finished = false;
  {
    auto thread = NamedThread::start("kivo-worker", 0, [&](std::stop_token stop) {
      block_until_stopped(stop);
      finished = true;
    });
    ASSERT_TRUE(thread.has_value());
    EXPECT_TRUE(thread->joinable());
  }
  // True here means that leaving the block both requested the stop and waited for the body to end.
  EXPECT_TRUE(finished);
}

TEST(NamedThreadTest, MoveAssignmentStopsTheThreadItReplaces) {
  std::atomic<int> finished = 0;
  const auto body = [&](std::stop_token stop) {
    block_until_stopped(stop);
    ++finished;
  };
  auto first = NamedThread::start("kivo-first", 0, body);
  auto second = NamedThread::start("kivo-second", 0, body);
  ASSERT_TRUE(first.has_value() && second.has_value());

  NamedThread owner = std::move(*first);
  EXPECT_FALSE(first->joinable());
  // The assignment has to stop and join "kivo-first" before it returns. The count is then exactly
  // 1, because "kivo-second" is still waiting for its own stop request.
  owner = std::move(*second);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(owner.name(), "kivo-second");

  EXPECT_TRUE(owner.request_stop());
  owner.join();
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(owner.joinable());
}

TEST(NamedThreadTest, DetachedThreadRunsOnAfterItsHandleIsGone) {
  std::mutex mutex;
  std::condition_variable condition;
  bool release = false;
  bool finished = false;
  {
    auto thread = NamedThread::start("kivo-detached", 0, [&] {
      std::unique_lock lock(mutex);
      condition.wait(lock, [&] { return release; });
      finished = true;
      // Notified with the lock still held, so the test cannot wake, return and destroy the
      // condition while this call is running.
      condition.notify_all();
    });
    ASSERT_TRUE(thread.has_value());
    thread->detach();
    EXPECT_FALSE(thread->joinable());
  }  // no join here: the body is still waiting
  // With the lock held and release still false, the body cannot have finished, whatever the
  // scheduling.
  std::unique_lock lock(mutex);
  EXPECT_FALSE(finished);
  release = true;
  condition.notify_all();
  condition.wait(lock, [&] { return finished; });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kivo::base::named_thread_test
