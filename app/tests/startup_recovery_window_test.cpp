// Start-up recovery end to end on the test display: the probe program (the shell, the real
// context and main window, a web process) hangs, crashes its web process or shows the slow-start
// dialog; these cases watch it from outside, through /proc, the records it writes and key presses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/relaunch.h"
#include "app/tests/recovery_probe_support.h"
#include "app/tests/shell_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::startup_recovery_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::contains;
using testing::kill_by_pidfd;
using testing::proc_entries;
using testing::value_of;

// The processes below `root` whose name starts with `name`.
std::vector<int> descendants_named(int root, std::string_view name) {
  // The parents list is a stack of processes still to be looked at. Each one costs a full pass
  // over /proc, and every child found is pushed in turn, so grandchildren are reached whether or
  // not their parent's name matches.
  std::vector<int> found;
  std::vector<int> parents{root};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string id = entry.path().filename().string();
      // Only the entries of /proc with purely numeric names are processes.
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The name stands in parentheses and may itself hold spaces or a ")", so the last ")" ends
      // it. In "42 (a) b) S 7" the name is "a) b", and reading two characters further on gives
      // state S and parent 7. A process that ended meanwhile leaves an empty line and is skipped.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      const int pid = std::stoi(id);
      parents.push_back(pid);
      const auto open = line.find('(');
      if (std::string_view(line).substr(open + 1, close - open - 1).starts_with(name)) found.push_back(pid);
    }
  }
  return found;
}

// Adds a view of the display to the probe fixture: xdotool is run as a command, and a failure of
// it looks the same as having no window.
class StartupRecoveryWindowTest : public testing::RecoveryProbeTest {
 protected:
  std::vector<std::string> visible_probe_windows() {
    const std::string command =
        fmt::format("DISPLAY={} xdotool search --onlyvisible --pid {} 2>/dev/null", *display_, probe_);
    // Each id keeps the line feed that fgets leaves on it. active_window keeps it too, so ids from
    // the two can be compared as they are.
    std::vector<std::string> windows;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, out) != nullptr) windows.emplace_back(line);
      ::pclose(out);
    }
    return windows;
  }

  std::string active_window() {
    std::string window;
    if (FILE* out = ::popen(fmt::format("DISPLAY={} xdotool getactivewindow 2>/dev/null", *display_).c_str(), "r")) {
      char line[64];
      if (std::fgets(line, sizeof line, out) != nullptr) window = line;
      ::pclose(out);
    }
    return window;
  }
};

TEST_F(StartupRecoveryWindowTest, AHardwareHangRelaunchesWithTheSoftwareRequest) {
  start_probe("hang");
  // The probe's clock runs about sixty times faster than real time, so the 90 s are room for a
  // slow machine and not the watchdog's limit.
  ASSERT_EQ(wait_for_exit(90s), 0) << "the old process ends with 0 once the new one started";
  ASSERT_TRUE(wait_for_file(folder_ / "relaunched.pid", 10s));
  // The relaunched program writes its pid and then pauses for good, so its environment and command
  // line can still be read from /proc.
  const int child = *relaunched();
  const auto environment = proc_entries(child, "environ");
  // The mark tells the next start that software rendering was already tried. The software hang
  // test below starts its probe with this same value.
  EXPECT_EQ(value_of(environment, "KIVO_WEBVIEW2_SOFTWARE_RENDERING"), "watchdog");
  EXPECT_EQ(value_of(environment, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu");
  EXPECT_EQ(value_of(environment, "KIVO_LAUNCH_TRIGGER"), "restart");
  const auto command_line = proc_entries(child, "cmdline");
  // The new process is given the pid of the old one, which may still be ending when it starts.
  EXPECT_TRUE(contains(command_line, fmt::format("--kivo-wait-for-pid={}", probe_)));
  EXPECT_TRUE(contains(command_line, "hang"));
  EXPECT_NE(diagnostics().find("webview software recovery requested"), std::string::npos);
}

// The same program as the hang above, but the page reports "ui_ready" through the bridge and the
// command dispatcher: the watchdog reads the finished start and lets the stall pass.
TEST_F(StartupRecoveryWindowTest, UiReadyFromThePageEndsTheWatchdogBeforeItsLimit) {
  start_probe("page-ready");
  ASSERT_TRUE(wait_for_file(folder_ / "ready", 60s)) << "the page did not report";
  // The command answers with an empty JSON value, written as "null"; a refused call would leave a
  // text starting with "error: ".
  EXPECT_EQ(testing::file_text(folder_ / "ready"), "null");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The clock needs 520 steps of 250 ms for its 130 s, at 4 ms each a little over two seconds. An
  // exit also ends the loop, so a wrong relaunch is noticed without waiting for the deadline.
  while (!fs::exists(folder_ / "clock-moved") && !wait_for_exit(0s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (exit_code_) {
    (void)wait_for_file(folder_ / "relaunched.pid", 10s);  // so that the teardown ends the child
    FAIL() << "the program relaunched itself after ui_ready";
  }
  ASSERT_TRUE(fs::exists(folder_ / "clock-moved")) << "the watchdog's clock did not move";
  // A relaunch would follow the limit at once; give a loaded machine a few seconds to show one.
  EXPECT_FALSE(wait_for_exit(5s)) << "the program relaunched itself after ui_ready";
  EXPECT_FALSE(relaunched()) << "a child started after ui_ready";
  const fs::path logs = folder_ / "state" / "logs";
  const auto record = parse_startup_state(testing::file_text(logs / "startup-state.json"));
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->outcome, StartupOutcome::kUiReady);
  EXPECT_EQ(record->stage, "ui_ready");
  const auto stages = testing::diagnostic_stages(logs);
  // Exactly one entry: the page's report must be recorded, and must not be recorded twice on its
  // way through the dispatcher.
  EXPECT_EQ(std::ranges::count(stages, "ui_ready"), 1) << diagnostics();
  EXPECT_EQ(diagnostics().find("webview software recovery requested"), std::string::npos);
}

TEST_F(StartupRecoveryWindowTest, ASoftwareHangAsksAndAKeyPressStartsSafeMode) {
  // The probe starts as if the watchdog had already relaunched it, so a further hang leads to the
  // dialog instead of another relaunch. "--foo" stands for an argument the user set.
  start_probe("hang", {"KIVO_WEBVIEW2_SOFTWARE_RENDERING=watchdog", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo"});
  // One deadline covers all three waits below: for the main window, for the dialog and for the
  // focus.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<std::string> windows;
  while ((windows = visible_probe_windows()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // With exactly one window its id is certain to be the main window's, which the focus wait needs
  // to tell the dialog from it.
  ASSERT_EQ(windows.size(), 1u) << "the main window comes first";
  const std::string main_window = windows.front();
  while ((windows = visible_probe_windows()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Without this check a probe that had ended would only show up as a missing dialog after the
    // full wait.
    ASSERT_FALSE(wait_for_exit(std::chrono::seconds(0))) << "the probe ended before its dialog";
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(windows.size(), 2u) << "the slow-start dialog did not appear";
  // The keys go to the focused window: wait until the window manager has given it to the dialog.
  for (std::string active; (active = active_window()) == main_window || std::ranges::find(windows, active) == windows.end();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dialog never got the focus";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(diagnostics().find("webview software recovery failed"), std::string::npos);
  // The first command (keep waiting) has the focus; the next one starts in safe mode.
  const std::string keys = fmt::format("DISPLAY={} xdotool key --delay 100 Tab Return", *display_);
  ASSERT_EQ(std::system(keys.c_str()), 0);
  ASSERT_EQ(wait_for_exit(30s), 0);
  ASSERT_TRUE(wait_for_file(folder_ / "relaunched.pid", 10s));
  const int child = *relaunched();
  const auto command_line = proc_entries(child, "cmdline");
  EXPECT_TRUE(contains(command_line, "--safe-mode"));
  EXPECT_TRUE(contains(command_line, "--safe-mode-entry=startup_prompt"));
  EXPECT_TRUE(contains(command_line, fmt::format("--kivo-wait-for-pid={}", probe_)));
  const auto environment = proc_entries(child, "environ");
  // Safe mode starts without the watchdog's mark, so the variable must be absent, not merely
  // empty, while the user's own "--foo" is passed on unchanged.
  EXPECT_EQ(value_of(environment, "KIVO_WEBVIEW2_SOFTWARE_RENDERING"), std::nullopt);
  EXPECT_EQ(value_of(environment, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--foo");
  EXPECT_EQ(value_of(environment, "KIVO_LAUNCH_TRIGGER"), "restart");
}

TEST_F(StartupRecoveryWindowTest, AKilledWebProcessAfterUiReadyReloadsAndThePageAnswersAgain) {
  start_probe("ready");
  ASSERT_TRUE(wait_for_file(folder_ / "loaded-1", 60s)) << "the page did not load";
  std::vector<int> web;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Linux cuts a process name to 15 characters, so "WebKitWebProcess" is listed without its last
  // letter; the full name would never match.
  while ((web = descendants_named(probe_, "WebKitWebProces")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(web.empty()) << "no web process below the probe";
  // SIGKILL cannot be caught, so the web process gets no chance to close the page in an orderly
  // way, as in a real crash.
  for (const int pid : web) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_file(folder_ / "answered", 60s)) << "the page did not load again";
  // The probe writes this file only from the second load on, so its existence proves a reload.
  // "pong" shows that the bridge works in the new page, and 1 is the rendererReloads count.
  EXPECT_EQ(testing::file_text(folder_ / "answered"), R"(["pong",1])") << "the start-up status counts the reload";
  EXPECT_NE(diagnostics().find("webview reloaded after renderer failure"), std::string::npos);
  EXPECT_FALSE(wait_for_exit(std::chrono::seconds(0))) << "the program keeps running";
}

TEST_F(StartupRecoveryWindowTest, AHungPageAfterUiReadyIsEndedReloadedAndCountedOnce) {
  start_probe("freeze");
  ASSERT_TRUE(wait_for_file(folder_ / "loaded-1", 60s)) << "the page did not load";
  // WebKit notices a hung page when input waits for it, as it would for a user's key presses.
  const std::string key = fmt::format("DISPLAY={} xdotool key shift", *display_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(folder_ / "answered") && std::chrono::steady_clock::now() < deadline) {
    // One press a second goes on until the reloaded page has answered, because the page may not
    // yet be hanging at the first one: its loop starts 300 ms after "ui_ready".
    ASSERT_EQ(std::system(key.c_str()), 0);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(wait_for_file(folder_ / "answered", 5s)) << "the hung page was not replaced";
  EXPECT_EQ(testing::file_text(folder_ / "answered"), R"(["pong",1])") << "the start-up status counts the reload";
  const auto text = diagnostics();
  // The second search starts one character after the first match, so it can only find another
  // entry. The hung process has to be ended to replace the page, and that end must not be logged
  // as a failure of its own.
  const auto first = text.find("webview reloaded after renderer failure");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("webview reloaded after renderer failure", first + 1), std::string::npos)
      << "ending the hung process is not a second failure";
}

}  // namespace
}  // namespace kivo::app::startup_recovery_window_test
