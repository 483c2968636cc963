// The real kivo-daze executable started as its callers start it: the WebKitGTK check, the
// worker flag misused, and the wait for a replaced instance.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/startup_state.h"
#include "app/shell/entry/process_wait.h"
#include "app/shell/entry/program_entry.h"
#include "app/tests/config_test_support.h"
#include "app/tests/entry_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::kivo_daze_process_test {
namespace {

// Standard output and standard error together.
using Finished = entry_test_support::ChildResult;

class KivoDazeProcessTest : public testing::TempFolderTest {
 protected:
  Finished run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KIVO_DAZE_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto spawned = entry_test_support::spawn_piped(
        std::move(argv),
        {"HOME=" + folder_.string(), "XDG_STATE_HOME=" + (folder_ / "state").string(),
         "XDG_CONFIG_HOME=" + (folder_ / "config").string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
         "PATH=/usr/bin:/bin"},
        /*with_errors=*/true);
    Finished finished;
    finished.output = entry_test_support::read_until_closed(spawned.output);
    finished.exit_code = entry_test_support::wait_exit_code(spawned.pid);
    return finished;
  }

  bool folder_is_empty() const { return std::filesystem::is_empty(folder_); }
};

TEST_F(KivoDazeProcessTest, WebKitCheckRunsAloneAndWritesNothing) {
  const auto finished = run({"--check-webview2", "--foo"});
  EXPECT_EQ(finished.exit_code, webkit_version() ? kExitOk : kExitWebViewMissing);
  EXPECT_EQ(finished.output, "");
  EXPECT_TRUE(folder_is_empty());
}

// What a packager's smoke test and a user at a terminal meet: each answers at once, opens no
// window (the test has no display) and leaves no trace in the user's folders.
TEST_F(KivoDazeProcessTest, VersionHelpAndUnknownOptionsAnswerWithoutStarting) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output_starts_with;
  };
  const std::string version_line = "kivo-daze " + std::string(app_version()) + "\n";
  const Case cases[] = {
      {"version", {"--version"}, 0, version_line},
      {"version before a link", {"--version", "kivorvc://voice/7"}, 0, version_line},
      {"help", {"--help"}, 0, "Usage: kivo-daze [kivorvc://link]\n"},
      {"help wins over an unknown option", {"--frobnicate", "--help"}, 0, "Usage: kivo-daze"},
      {"unknown option", {"--frobnicate"}, 2, "kivo-daze: unknown option '--frobnicate'\n"},
      {"unknown short option beside a known one", {"--safe-mode", "-x"}, 2, "kivo-daze: unknown option '-x'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto finished = run(c.arguments);
    EXPECT_EQ(finished.exit_code, c.exit_code);
    EXPECT_TRUE(finished.output.starts_with(c.output_starts_with)) << finished.output;
    EXPECT_TRUE(folder_is_empty());
  }
}

TEST_F(KivoDazeProcessTest, WorkerFlagWithMoreArgumentsExitsWith2) {
  const auto finished = run({"--kivo-inference-worker", "x"});
  EXPECT_EQ(finished.exit_code, kExitChildFailed);
  EXPECT_EQ(finished.output, "");
}

TEST_F(KivoDazeProcessTest, WaitsForTheReplacedInstanceAndGoesOnRightAfterIt) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t previous = ::fork();
  if (previous == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  const auto finished = run({"--kivo-wait-for-pid=" + std::to_string(previous)});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ::waitpid(previous, nullptr, 0);
  EXPECT_EQ(finished.exit_code, 0);
  // Without a display the application run says so and the process ends normally.
  EXPECT_EQ(finished.output, "Kivo Daze could not start its application shell: could not open a display for GTK\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // The wait began after `started`, so a wait that ran to its limit would put the end past it;
  // anything shorter means the wait ended with the process, however slow the rest of the start.
  EXPECT_LT(elapsed, kPreviousInstanceWaitLimit);
}

}  // namespace
}  // namespace kivo::app::kivo_daze_process_test
