/*
 * Starts, adopts, stops and joins threads through JobThreads and checks its count against the
 * threads the kernel lists. The two can differ: running() drops when a body ends, while the thread
 * stays until it is joined. Latches hold jobs at known points, so the checks do not depend on how
 * fast a thread starts.
 */
#include "kivo-base/job_threads.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::base::job_threads_test {
namespace {

// How many of this process's threads the system lists under `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open; the read then fails and it is not
    // counted. Linux keeps 15 characters of a thread name, so a longer `name` would not match.
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) ++count;
  }
  return count;
}

// The predicate is always false and nobody notifies, so only a stop request ends the wait, at once
// if it was made earlier.
void block_until_stopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  condition.wait(lock, stop, [] { return false; });
}

TEST(JobThreadsTest, StopAndJoinEndsEveryWaitingJob) {
  JobThreads jobs;
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(jobs.start("job-waits", 0, [&](std::stop_token stop) {
      started.count_down();
      block_until_stopped(stop);
    }));
  }
  started.wait();
  EXPECT_EQ(jobs.running(), 3u);
  EXPECT_EQ(threads_named("job-waits"), 3);
  jobs.stop_and_join();
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(threads_named("job-waits"), 0);
}

TEST(JobThreadsTest, AStartJoinsTheJobsThatEnded) {
  JobThreads jobs;
  ASSERT_TRUE(jobs.start("job-ends", 0, [] {}));
  // The body's end marks the job under the set's lock; once running() says so the thread is
  // returning and the next start joins it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (jobs.running() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(jobs.running(), 0u);
  std::latch second(1);
  ASSERT_TRUE(jobs.start("job-second", 0, [&](std::stop_token stop) {
    second.count_down();
    block_until_stopped(stop);
  }));
  second.wait();
  // Nothing but the second start could have joined the first thread, as no stop_and_join has run.
  EXPECT_EQ(threads_named("job-ends"), 0);
  EXPECT_EQ(threads_named("job-second"), 1);
}

TEST(JobThreadsTest, StopAndJoinForKeepsAJobThatDoesNotEndInTime) {
  JobThreads jobs;
  std::latch release(1);
  // This body takes no stop token, so a stop request cannot end it; only the latch does. The timed
  // call must give up, return false and keep the job for a later call to join.
  ASSERT_TRUE(jobs.start("job-stuck", 0, [&] { release.wait(); }));
  EXPECT_FALSE(jobs.stop_and_join_for(std::chrono::milliseconds(20)));
  EXPECT_EQ(jobs.running(), 1u);
  EXPECT_EQ(threads_named("job-stuck"), 1);
  release.count_down();
  EXPECT_TRUE(jobs.stop_and_join_for(std::chrono::seconds(10)));
  EXPECT_EQ(threads_named("job-stuck"), 0);
}

TEST(JobThreadsTest, AJobMayStartAnother) {
  JobThreads jobs;
  std::latch inner(1);
  // The inner start runs on a thread of the same set, so it would deadlock if the set held its
  // lock while running a body.
  ASSERT_TRUE(jobs.start("job-outer", 0, [&] {
    (void)jobs.start("job-inner", 0, [&] { inner.count_down(); });
  }));
  inner.wait();
  jobs.stop_and_join();
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(threads_named("job-outer") + threads_named("job-inner"), 0);
}

TEST(JobThreadsTest, AnAdoptedThreadIsJoinedOnceItEnds) {
  JobThreads jobs;
  std::latch release(1);
  auto thread = NamedThread::start("job-adopted", 0, [&] { release.wait(); });
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  // The thread was started outside the set; after the move the set has to count and join it like
  // its own.
  jobs.adopt(std::move(*thread));
  EXPECT_EQ(jobs.running(), 1u);
  EXPECT_FALSE(jobs.stop_and_join_for(std::chrono::milliseconds(20)));
  release.count_down();
  EXPECT_TRUE(jobs.stop_and_join_for(std::chrono::seconds(10)));
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(threads_named("job-adopted"), 0);
}

}  // namespace
}  // namespace kivo::base::job_threads_test
