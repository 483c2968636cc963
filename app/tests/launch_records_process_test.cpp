// Launches that die: child processes run the launch start, record stages and are killed with
// SIGKILL, some at a seeded stage and some while they save; every next launch must see them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::launch_records_process_test {
namespace {

constexpr const char* kStages[] = {"webview_page_load_started", "webview_page_load_finished",
                                   "frontend_bootstrap_started", "frontend_module_loaded", "react_committed"};

class KilledLaunchTest : public testing::LogsFolderTest {
 protected:
  // One launch killed after `stages` stages; when `while_saving`, it keeps saving its record and
  // is killed by this process after `saves` saves.
  void killed_launch(int stages, bool while_saving, int saves) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      configure_startup_records({nullptr, logs_});
      begin_startup_state();
      for (int i = 0; i < stages; ++i) record_startup_stage(kStages[i]);
      if (!while_saving) ::raise(SIGKILL);
      for (int i = 0;; ++i) {
        with_startup_state([](StartupStateRecord& record) { save_startup_state(record); });
        if (i == saves) [[maybe_unused]] auto sent = ::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    if (while_saving) {
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::kill(child, SIGKILL);
    }
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(parse_startup_state(testing::file_text(logs_ / "startup-state.json")))
        << testing::file_text(logs_ / "startup-state.json");
  }

  // What the next launch sees before its own launch start.
  void expect_next_launch_sees(std::size_t failed, const char* last_stage) {
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({nullptr, logs_});
                const auto history = load_launch_history();
                ASSERT_FALSE(history.launches.empty());
                EXPECT_EQ(history.launches.back().outcome, "in_progress");
                EXPECT_EQ(history.launches.back().stage, last_stage);
                EXPECT_EQ(consecutive_failed_starts(history.launches), failed);
              }),
              0);
  }
};

TEST_F(KilledLaunchTest, EveryKilledStartCountsAsFailed) {
  std::mt19937 seeded(19);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int stages = static_cast<int>(seeded() % 6);
    const bool while_saving = round % 2 == 1;
    killed_launch(stages, while_saving, static_cast<int>(seeded() % 20));
    expect_next_launch_sees(std::min<std::size_t>(round + 1, kMaxLaunchSummaries),
                            stages == 0 ? "primary_instance_confirmed" : kStages[stages - 1]);
  }
}

TEST_F(KilledLaunchTest, TwoKillsAfterAReadyLaunchGiveTwoFailedStarts) {
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              begin_startup_state();
              record_startup_stage("ui_ready");
            }),
            0);
  killed_launch(2, false, 0);
  killed_launch(3, true, 5);
  expect_next_launch_sees(2, kStages[2]);
}

}  // namespace
}  // namespace kivo::app::launch_records_process_test
