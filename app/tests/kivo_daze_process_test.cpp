// The real kivo-daze executable started as its callers start it: the WebKitGTK check, the
// worker flag misused, and the wait for a replaced instance.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry/program_entry.h"
#include "app/tests/config_test_support.h"

extern char** environ;

namespace kivo::app::kivo_daze_process_test {
namespace {

struct Finished {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

class KivoDazeProcessTest : public testing::TempFolderTest {
 protected:
  Finished run(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment = {"HOME=" + folder_.string(), "XDG_STATE_HOME=" + (folder_ / "state").string(),
                                            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                            "XDG_DATA_HOME=" + (folder_ / "data").string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> argv_text = {KIVO_DAZE_EXECUTABLE};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Finished finished;
    char buffer[512];
    for (;;) {
      const auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      finished.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  EXPECT_EQ(finished.output, "Kivo Daze 1.4.0\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // Well short of the 10 s limit: the wait ended with the process.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kivo::app::kivo_daze_process_test
