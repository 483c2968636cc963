// Restarting in safe mode from the page, end to end on the test display: the recovery probe's page
// calls restart_in_safe_mode while its start is still in progress; the case watches the reply,
// the child through /proc, the old process's exit code and the launch record it left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/base/logging/startup_state.h"
#include "app/tests/recovery_probe_support.h"

namespace kivo::app::safe_mode_restart_window_test {
namespace {

using namespace std::chrono_literals;

using SafeModeRestartWindowTest = testing::RecoveryProbeTest;

TEST_F(SafeModeRestartWindowTest, TheMenuRestartRepliesStartsSafeModeAndEndsAsAQuickExit) {
  start_probe("safe-mode-menu");
  ASSERT_EQ(wait_for_exit(90s), 0) << "the old process ends with 0 once the new one started";
  EXPECT_EQ(testing::file_text(folder_ / "restart-reply"), "null");
  EXPECT_EQ(testing::file_text(folder_ / "exit-requested-before-reply"), "no") << "the reply goes out first";
  ASSERT_TRUE(wait_for_file(folder_ / "relaunched.pid", 10s));
  const int child = *relaunched();

  const auto command_line = testing::proc_entries(child, "cmdline");
  EXPECT_TRUE(testing::contains(command_line, fmt::format("--kivo-wait-for-pid={}", probe_)));
  EXPECT_EQ(std::ranges::count(command_line, "--safe-mode"), 1);
  EXPECT_TRUE(testing::contains(command_line, "--safe-mode-entry=menu"));
  EXPECT_TRUE(testing::contains(command_line, "safe-mode-menu")) << "the other arguments pass on";
  EXPECT_EQ(testing::value_of(testing::proc_entries(child, "environ"), "KIVO_LAUNCH_TRIGGER"), "restart");

  const auto record =
      parse_startup_state(testing::file_text(folder_ / "state" / "logs" / "startup-state.json"));
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->outcome, StartupOutcome::kQuickExit);
  EXPECT_NE(diagnostics().find("quick_exit"), std::string::npos) << diagnostics();
}

}  // namespace
}  // namespace kivo::app::safe_mode_restart_window_test
