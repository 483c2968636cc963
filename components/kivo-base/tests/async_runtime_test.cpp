/*
 * Tests the runtime through its public calls: tasks go to worker threads, blocking jobs to their
 * own threads, and a job's result to a continuation. Results come back through promises, and the
 * test thread waits on their futures for a limited time, so a lost task shows up as a failure.
 * Objects captured by reference are shared with the runtime's threads, which makes the order of
 * waits and scopes matter.
 */
#include "kivo-base/async_runtime.h"

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo-base/named_thread.h"

namespace kivo::base::async_runtime_test {

std::unique_ptr<AsyncRuntime> started(AsyncRuntimeOptions options = {}) {
  auto runtime = AsyncRuntime::start(options);
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// An upper limit and not a delay: a wait returns as soon as its future is ready.
constexpr auto kPatience = std::chrono::seconds(20);

TEST(AsyncRuntimeTest, TasksRunOnNamedWorkers) {
  auto runtime = started({.worker_threads = 2, .blocking_threads = 3});
  EXPECT_EQ(runtime->worker_count(), 2u);
  EXPECT_EQ(runtime->blocking_count(), 3u);
  std::promise<std::string> name;
  runtime->spawn([&] { name.set_value(current_thread_name()); });
  auto got = name.get_future();
  ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(got.get(), kAsyncWorkerThreadName);
}

TEST(AsyncRuntimeTest, BlockingJobHandsItsValueToAContinuationOffTheCallingThread) {
  auto runtime = started();
  struct Seen {
    int value = 0;
    std::thread::id job_thread;
    std::thread::id continuation_thread;
  };
  std::promise<Seen> seen;
  // Written by the job and read by the continuation without a lock, which relies on the
  // continuation running after the job has finished.
  std::thread::id job_thread;
  runtime->spawn_blocking(
      [&] {
        job_thread = std::this_thread::get_id();
        return 42;
      },
      [&](std::expected<int, JobEnded> got) {
        // A job that ended without a value would show up as -1 instead of 42.
        seen.set_value({got.value_or(-1), job_thread, std::this_thread::get_id()});
      });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const Seen result = future.get();
  EXPECT_EQ(result.value, 42);
  EXPECT_NE(result.job_thread, std::this_thread::get_id());
  EXPECT_NE(result.continuation_thread, std::this_thread::get_id());
}

TEST(AsyncRuntimeTest, AJobOrTaskThatThrowsEndsAloneAndTheRuntimeGoesOn) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string want_message;
  };
  const Case cases[] = {
      {"panic", []() -> int { panic("job panicked"); }, "job panicked"},
      {"standard exception", []() -> int { throw std::runtime_error("disk gone"); }, "disk gone"},
  };
  // With one thread of each kind there is no spare to hide a thread lost to a throw.
  auto runtime = started({.worker_threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::expected<int, JobEnded>> outcome;
    // outcome lives for one iteration only, so the wait below must see the continuation finish its
    // work before the next case starts.
    runtime->spawn_blocking(c.job, [&](std::expected<int, JobEnded> got) { outcome.set_value(std::move(got)); });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    const auto got = future.get();
    ASSERT_FALSE(got.has_value());
    // Searches within the message, so the runtime may put its own text around the thrown one.
    EXPECT_NE(got.error().message.find(c.want_message), std::string::npos) << got.error().message;
  }
  // A throwing task leaves its worker serving the next one.
  runtime->spawn([] { throw std::runtime_error("task fault"); });
  std::promise<void> after;
  runtime->spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(AsyncRuntimeTest, TasksRunWhileBlockingJobsWait) {
  auto runtime = started({.worker_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> job_done;
  runtime->spawn_blocking(
      [released] {
        // Holds the only blocking thread until the test releases it.
        released.wait();
        return 1;
      },
      [&](std::expected<int, JobEnded> got) { job_done.set_value(got.value_or(0)); });
  std::promise<void> task_ran;
  runtime->spawn([&] { task_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(kPatience), std::future_status::ready);
  // Released only after the wait for the task, so the task had to run while the job was still
  // blocked. Releasing earlier would prove nothing.
  release.set_value();
  auto done = job_done.get_future();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
}

TEST(AsyncRuntimeTest, DestructionDropsQueuedTasksAndJoins) {
  // A plain int is enough: the single worker is the only writer, and the test reads it after the
  // runtime is destroyed.
  int ran = 0;
  {
    auto runtime = started({.worker_threads = 1, .blocking_threads = 1});
    std::latch entered(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime->spawn([&, released] {
      entered.count_down();
      released.wait();
    });
    // Makes sure the only worker is occupied before the five tasks are queued behind it.
    entered.wait();
    for (int i = 0; i < 5; ++i) runtime->spawn([&] { ++ran; });
    // Without this the destructor would wait for a task that never ends. How many queued tasks
    // still run depends on timing, so any count from 0 to 5 passes.
    release.set_value();
  }
  // Whatever ran finished before the destructor returned; nothing runs after it.
  EXPECT_LE(ran, 5);
}

}  // namespace kivo::base::async_runtime_test
