/*
 * Runs the UI startup watchdog on its own thread against a manual clock and checks when it
 * relaunches, asks the user, carries out a choice or simply ends. WatchdogDriver supplies the
 * callbacks, notes each call with its elapsed time and moves the clock on, so minutes of watching
 * take little real time. The scenarios run in child processes, because the startup records, the
 * startup state and the rendering variables belong to the whole process and would carry over.
 * Inside a child the records are put on the clock first, then the state is begun where wanted,
 * then the watchdog runs.
 */
#include "app/shell/window_lifecycle/ui_startup_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/named_thread.h"

namespace kivo::app::ui_startup_watchdog_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Act {
  std::string what;  // "ask", "relaunch", "carry out"
  // Counted from the construction of the driver, so a second driver on the same clock starts again
  // at zero.
  milliseconds at;
  // Lets a test compare the whole list at once: order, number and exact times must all match.
  friend bool operator==(const Act&, const Act&) = default;
};

// One watchdog on a manual clock: each poll's wait is released by the next step of 250 ms.
class WatchdogDriver {
 public:
  explicit WatchdogDriver(base::ManualClock& clock, std::deque<BootFailureAction> answers = {})
      : clock_(clock), start_(clock.now_monotonic()), answers_(std::move(answers)) {}

  // Runs the watchdog until it ends or `limit` of clock time passed; `before_step` runs with the
  // elapsed time while the watchdog waits between polls. Returns the elapsed time at its end.
  milliseconds run(std::function<void(milliseconds)> before_step, milliseconds limit) {
    UiStartupWatchdogActions actions;
    actions.clock = &clock_;
    // Runs on the watchdog's thread. The answers are taken from the front, and once they run out
    // the user "keeps waiting", so a scenario lists only the choices it cares about.
    actions.ask = [this] {
      note("ask");
      if (answers_.empty()) return BootFailureAction::kKeepWaiting;
      const auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    actions.relaunch_for_software_rendering = [this] { note("relaunch"); };
    actions.carry_out = [this](BootFailureAction) { note("carry out"); };
    actions.polled = [this] { polls_.fetch_add(1); };
    // The callbacks are copied into the thread, but they still point at this driver, which
    // therefore has to outlive the watchdog.
    auto thread = base::NamedThread::start("ui-startup-watchdog", 0, [this, actions] {
      run_ui_startup_watchdog(actions);
      done_.store(true);
    });
    EXPECT_TRUE(thread);
    // Polls already answered with a clock step. The loop below waits for a newer poll and for one
    // waiter on the clock: the waiter alone could be left from the previous step, and the poll
    // alone could come before the wait has begun.
    std::uint64_t seen = 0;
    while (!done_.load() && elapsed() < limit) {
      while (!done_.load() && !(polls_.load() > seen && clock_.waiter_count() == 1)) std::this_thread::yield();
      // The inner loop also ends when the watchdog does. Stepping the clock then would make the
      // returned time 250 ms too long.
      if (done_.load()) break;
      seen = polls_.load();
      if (before_step) before_step(elapsed());
      clock_.advance(250ms);
    }
    // The limit is no normal end: a scenario that reaches it with the watchdog running fails.
    if (!done_.load()) {
      ADD_FAILURE() << "the watchdog still runs after " << limit.count() << " ms";
      thread->detach();  // the scenario's child process ends with it
    }
    return elapsed();
  }

  std::vector<Act> acts() {
    // Needed because the watchdog's thread may still be adding acts when a run stopped at its
    // limit.
    std::lock_guard guard(lock_);
    return acts_;
  }

 private:
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(clock_.now_monotonic() - start_); }
  // The clock stands still while a callback runs, since run() steps it only during a wait. The
  // noted times are therefore exact multiples of 250 ms.
  void note(std::string what) {
    std::lock_guard guard(lock_);
    acts_.push_back({std::move(what), elapsed()});
  }

  base::ManualClock& clock_;
  base::Clock::MonotonicTime start_;
  std::deque<BootFailureAction> answers_;
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<Act> acts_;
};

class WatchdogTest : public testing::LogsFolderTest {
 protected:
  // Runs `body` in a child with the records on a manual clock, optionally begun.
  template <class Body>
  void scenario(bool begin, Body&& body) {
    EXPECT_EQ(testing::run_in_child([&] {
                // The records get a pointer to this clock, so it has to live until the body is
                // done. The body steps the same clock, which keeps the records and the watchdog on
                // one timeline.
                base::ManualClock clock(std::chrono::system_clock::now());
                configure_startup_records({&clock, logs_});
                if (begin) begin_startup_state();
                body(clock);
              }),
              0);
  }
  std::string diagnostics() { return testing::file_text(logs_ / "startup-diagnostic.txt"); }
};

// Gaps of 20 s stay below the 60 s allowed without progress, so the relaunch at 120 s can come
// only from the limit on the whole start.
TEST_F(WatchdogTest, ProgressEveryTwentySecondsStallsOnlyAtTheHardLimit) {
  scenario(true, [&](base::ManualClock& clock) {
    const char* stages[] = {"webview_page_load_started", "webview_page_load_finished", "frontend_bootstrap_started",
                            "frontend_module_loaded",    "audio_init_started",         "audio_ready"};
    std::size_t next = 0;
    WatchdogDriver driver(clock);
    driver.run(
        [&](milliseconds at) {
          // Steps of 250 ms hit each multiple of 20 s exactly, after 80 steps. Zero is left out
          // because it is a multiple too.
          if (at.count() % 20'000 == 0 && at.count() > 0 && next < std::size(stages))
            record_startup_stage(stages[next++]);
        },
        200s);
    EXPECT_EQ(driver.acts(), (std::vector<Act>{{"relaunch", 120s}}));
  });
}

TEST_F(WatchdogTest, NoProgressStallsAfterSixtySeconds) {
  scenario(true, [&](base::ManualClock& clock) {
    WatchdogDriver driver(clock);
    driver.run({}, 200s);
    EXPECT_EQ(driver.acts(), (std::vector<Act>{{"relaunch", 60s}}));
  });
}

TEST_F(WatchdogTest, AVisibleShellEndsTheWatchAtTheNextPoll) {
  scenario(true, [&](base::ManualClock& clock) {
    WatchdogDriver driver(clock);
    const auto ended = driver.run(
        [](milliseconds at) {
          // Recorded after the poll at 10 s has already happened, so the poll at 10.25 s is the
          // first that can see it.
          if (at == 10s) record_startup_stage("shell_visible");
        },
        200s);
    EXPECT_EQ(ended, 10'250ms);
    EXPECT_TRUE(driver.acts().empty());
  });
}

TEST_F(WatchdogTest, AHardwareHangAsksForSoftwareRenderingOnceForEachTrackedStart) {
  scenario(true, [&](base::ManualClock& clock) {
    WatchdogDriver first(clock);
    first.run({}, 200s);
    EXPECT_EQ(first.acts(), (std::vector<Act>{{"relaunch", 60s}}));
    EXPECT_EQ(rendering_variable(kRecoveryVariable), "watchdog");
    EXPECT_TRUE(holds_disable_gpu_token(rendering_variable(kBrowserArgumentsVariable).value_or("")));
    // The attempt is marked in the startup state, and that mark is what keeps the second watchdog
    // below from asking for another relaunch.
    EXPECT_TRUE(with_startup_state([](const StartupStateRecord& record) {
      EXPECT_TRUE(record.recovery_attempted);
      EXPECT_EQ(record.stage, "webview_software_retry_requested");
    }));
    EXPECT_NE(diagnostics().find("webview software recovery requested"), std::string::npos);

    // Same process and same startup state, as if the watch began again within one tracked start.
    // It has to end by itself before the limit, without any act.
    WatchdogDriver second(clock);
    second.run({}, 200s);
    EXPECT_TRUE(second.acts().empty()) << "the retry of this start was requested already";
  });
}

// With no state there is nowhere to mark the attempt, so no relaunch is requested and the recovery
// variable stays unset.
TEST_F(WatchdogTest, WithoutStartupStateAHardwareHangDoesNothing) {
  scenario(false, [&](base::ManualClock& clock) {
    WatchdogDriver driver(clock);
    driver.run({}, 200s);
    EXPECT_TRUE(driver.acts().empty());
    EXPECT_EQ(rendering_variable(kRecoveryVariable), std::nullopt);
  });
}

// Software rendering by the recovery variable, as the relaunched instance has it.
void decide_software() {
  ::setenv(std::string(kRecoveryVariable).c_str(), "watchdog", 1);
  // Has to come after the variable is set, because the decision is made from it here. The variable
  // stays set for the rest of the process, so this is called inside a scenario.
  decide_ui_rendering(std::nullopt, {});
}

TEST_F(WatchdogTest, ASoftwareHangAsksAndKeepWaitingRestartsBothClocks) {
  scenario(true, [&](base::ManualClock& clock) {
    decide_software();
    WatchdogDriver driver(clock, {BootFailureAction::kKeepWaiting, BootFailureAction::kSafeMode});
    driver.run({}, 300s);
    // The first answer at 60 s restarts the count, so the next question comes 60 s later and not
    // at the next poll. The second choice is carried out at the time of its question, as the clock
    // does not move in between.
    EXPECT_EQ(driver.acts(), (std::vector<Act>{{"ask", 60s}, {"ask", 120s}, {"carry out", 120s}}));
    const auto text = diagnostics();
    EXPECT_NE(text.find("webview software recovery failed"), std::string::npos);
    EXPECT_NE(text.find("startup watchdog: user chose keep waiting"), std::string::npos);
    // Searches again from one character past the first match; finding nothing there proves a
    // single entry.
    EXPECT_EQ(text.find("webview software recovery failed", text.find("webview software recovery failed") + 1),
              std::string::npos)
        << "the failed retry is written once";
  });
}

TEST_F(WatchdogTest, AChoiceMadeAfterTheStartFinishedIsNotCarriedOut) {
  scenario(true, [&](base::ManualClock& clock) {
    decide_software();
    UiStartupWatchdogActions actions;
    actions.clock = &clock;
    std::vector<std::string> acts;
    actions.ask = [&] {
      acts.emplace_back("ask");
      record_startup_stage("ui_ready");  // the front end got there while the dialog was open
      return BootFailureAction::kSafeMode;
    };
    actions.carry_out = [&](BootFailureAction) { acts.emplace_back("carry out"); };
    std::atomic<bool> done{false};
    auto thread = base::NamedThread::start("ui-startup-watchdog", 0, [&] {
      run_ui_startup_watchdog(actions);
      done.store(true);
    });
    ASSERT_TRUE(thread);
    // No times are checked here, so a waiter on the clock is reason enough to step it, without
    // counting polls as the driver does.
    while (!done.load()) {
      if (clock.waiter_count() == 1) clock.advance(250ms);
      std::this_thread::yield();
    }
    // The watchdog's thread writes `acts` without a lock, so it is joined before the list is read.
    thread->join();
    EXPECT_EQ(acts, (std::vector<std::string>{"ask"}));
  });
}

}  // namespace
}  // namespace kivo::app::ui_startup_watchdog_test
