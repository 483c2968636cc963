// The quit coordinator on a manual clock: it exits with 0 as soon as the clean-up returns, at the
// 3-second limit when the clean-up never does, and at once when the clean-up fails.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include "app/shell/window_lifecycle/quit_sequence.h"
#include "kivo-base/panic.h"

namespace kivo::app::quit_sequence_test {

using namespace std::chrono_literals;

class QuitSequenceTest : public ::testing::Test {
 protected:
  ~QuitSequenceTest() override {
    release_cleanup_->release();
    if (coordinator_.joinable()) coordinator_.join();
  }

  // Starts the coordinator with `cleanup`; the exit request records the code and the clock's time.
  void start(std::function<void()> cleanup) {
    coordinator_ = std::thread([this, cleanup = std::move(cleanup)] {
      run_quit_sequence({.clock = &clock_, .cleanup = cleanup, .request_exit = [this](int code) {
                           exit_at_ = clock_.now_monotonic() - start_;
                           exit_code_ = code;
                           exited_.store(true);
                         }});
    });
  }

  void wait_for_waiting_coordinator() {
    while (clock_.waiter_count() == 0 && !exited_.load()) std::this_thread::yield();
  }

  // A clean-up that blocks until the test lets it go (at the latest when the test ends); the
  // clean-up thread, one of the process's job threads, shares the semaphore, so it may wake after
  // the test is gone.
  std::function<void()> held_cleanup() {
    return [release = release_cleanup_] { release->acquire(); };
  }

  base::ManualClock clock_;
  base::Clock::MonotonicTime start_ = clock_.now_monotonic();
  std::shared_ptr<std::binary_semaphore> release_cleanup_ = std::make_shared<std::binary_semaphore>(0);
  std::thread coordinator_;
  std::atomic<bool> exited_{false};
  std::optional<int> exit_code_;
  std::chrono::nanoseconds exit_at_{};
};

TEST_F(QuitSequenceTest, ACleanUpOf200MsEndsTheWaitRightAfterIt) {
  start(held_cleanup());
  wait_for_waiting_coordinator();
  clock_.advance(200ms);
  release_cleanup_->release();
  coordinator_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(exit_at_, 200ms);
}

TEST_F(QuitSequenceTest, ACleanUpThatNeverReturnsEndsAtThreeSeconds) {
  start(held_cleanup());
  wait_for_waiting_coordinator();
  clock_.advance(2999ms);
  wait_for_waiting_coordinator();
  EXPECT_FALSE(exited_.load());
  clock_.advance(1ms);
  coordinator_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(exit_at_, 3s);
}

TEST_F(QuitSequenceTest, AFailingOrEmptyCleanUpExitsAtOnce) {
  for (std::function<void()> cleanup :
       {std::function<void()>([] { base::panic("audio stop failed"); }), std::function<void()>()}) {
    exited_.store(false);
    exit_code_.reset();
    start(cleanup);
    coordinator_.join();
    EXPECT_EQ(exit_code_, 0);
    EXPECT_EQ(exit_at_, 0ns);
  }
}

}  // namespace kivo::app::quit_sequence_test
