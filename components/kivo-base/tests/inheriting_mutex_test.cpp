#include "kivo-base/inheriting_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kivo::base::inheriting_mutex_test {
namespace {

// The priority the kernel runs the calling thread at now, boosts included: field 18 of its stat
// line, 20 + nice for a normal thread and -1 - its priority for a real-time one.
int effective_priority() {
  std::ifstream file("/proc/thread-self/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

// Holds `Mutex` on a thread without real-time priority while a SCHED_FIFO 4 thread waits for it,
// and returns the most real-time priority the holder ran at within `within`; none when this
// process may not make a thread real-time.
template <class Mutex>
std::optional<int> holder_priority_while_a_realtime_thread_waits(std::chrono::milliseconds within) {
  Mutex mutex;
  std::atomic<int> waiter_state{0};  // 1: waiting, 2: could not become real-time
  std::unique_lock held(mutex);
  std::thread waiter([&] {
    const sched_param raised{4};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) != 0) {
      waiter_state = 2;
      return;
    }
    waiter_state = 1;
    std::unique_lock taken(mutex);
  });
  while (waiter_state == 0) std::this_thread::yield();
  std::optional<int> seen;
  if (waiter_state == 1) {
    seen = effective_priority();
    const auto until = std::chrono::steady_clock::now() + within;
    while (*seen >= 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      seen = effective_priority();
    }
  }
  held.unlock();
  waiter.join();
  return seen;
}

TEST(InheritingMutexTest, AHolderRunsAtThePriorityOfTheRealTimeThreadWaitingForIt) {
  const auto inheriting = holder_priority_while_a_realtime_thread_waits<base::InheritingMutex>(std::chrono::seconds(5));
  if (!inheriting) GTEST_SKIP() << "this process may not make a thread real-time";
  EXPECT_EQ(*inheriting, -5) << "the holder kept its own priority";
  // A plain mutex leaves the holder where it was: what the audio thread then waits for is however
  // long the machine keeps the holder off the processor.
  const auto plain = holder_priority_while_a_realtime_thread_waits<std::mutex>(std::chrono::milliseconds(100));
  ASSERT_TRUE(plain);
  EXPECT_GE(*plain, 0);
}

TEST(InheritingMutexTest, TryLockFailsWhileHeldAndTakesItOnceFree) {
  base::InheritingMutex mutex;
  mutex.lock();
  bool taken_elsewhere = true;
  std::thread other([&] { taken_elsewhere = mutex.try_lock(); });
  other.join();
  EXPECT_FALSE(taken_elsewhere);
  mutex.unlock();
  std::thread again([&] {
    taken_elsewhere = mutex.try_lock();
    if (taken_elsewhere) mutex.unlock();
  });
  again.join();
  EXPECT_TRUE(taken_elsewhere);
}

}  // namespace
}  // namespace kivo::base::inheriting_mutex_test
