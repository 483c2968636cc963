// The program entry: roles and exit codes, the wait for a replaced instance, the crash-loop rule
// and the safe-mode entry path, each through program_entry in a child process whose application
// run prints what the entry decided.
#include "app/shell/entry/program_entry.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/entry/process_wait.h"
#include "app/tests/entry_test_support.h"

namespace kivo::app::program_entry_test {
namespace {

using entry_test_support::launch;

// An application run that prints the entry's decisions: "<reason> <entry path> <rendering>".
ProcessRoles printing_roles() {
  // inference_worker stays unset here, so the worker role ends with kExitChildFailed unless a test
  // fills it in.
  ProcessRoles roles;
  roles.application_run = [] {
    const LaunchMode mode = launch_mode();
    const auto path = safe_mode_entry_path();
    std::printf("run %s %s %s", mode.safe_mode_reason ? std::string(serialized(*mode.safe_mode_reason)).c_str() : "none",
                path ? std::string(serialized(*path)).c_str() : "none",
                std::string(serialized(mode.rendering_reason)).c_str());
    // The tests expect this 7 back from the child, which shows that the application run's return
    // value becomes the program's exit code.
    return 7;
  };
  roles.wait_for_previous_instance = [](std::uint32_t pid) { std::printf("wait %u; ", pid); };
  return roles;
}

// --check-webview2 beats the worker and install flags, and --record-install-completed beats
// --record-uninstall-startup-context, even when the losing flag comes first. The worker and
// preflight flags count only as the first argument after the program path; further along they
// leave the user interface role in place.
TEST(ProcessRoleTest, CommandLinesPickTheirRole) {
  struct Case {
    std::vector<std::string> command_line;
    ProcessRole role;
  };
  // Flags must match whole and in the same case: "--check-webview2=1" and the upper-case worker
  // flag both fall back to the user interface, as does an empty command line. A worker flag
  // followed by a plain argument gets its own misused role, so that it does not open the user
  // interface by mistake.
  const Case cases[] = {
      {{"kivo"}, ProcessRole::kUserInterface},
      {{}, ProcessRole::kUserInterface},
      {{"kivo", "--check-webview2", "--foo"}, ProcessRole::kCheckWebView},
      {{"kivo", "--kivo-inference-worker", "--check-webview2"}, ProcessRole::kCheckWebView},
      {{"kivo", "--record-install-completed", "--check-webview2"}, ProcessRole::kCheckWebView},
      {{"kivo", "x", "--record-install-completed"}, ProcessRole::kRecordInstallCompleted},
      {{"kivo", "--record-uninstall-startup-context", "--record-install-completed"}, ProcessRole::kRecordInstallCompleted},
      {{"kivo", "--record-uninstall-startup-context"}, ProcessRole::kRecordUninstallContext},
      {{"kivo", "--kivo-inference-worker"}, ProcessRole::kInferenceWorker},
      {{"kivo", "--kivo-inference-worker", "x"}, ProcessRole::kInferenceWorkerMisused},
      {{"kivo", "x", "--kivo-inference-worker"}, ProcessRole::kUserInterface},
      {{"--kivo-inference-worker"}, ProcessRole::kUserInterface},  // the program path is never examined
      {{"kivo", "--KIVO-INFERENCE-WORKER"}, ProcessRole::kUserInterface},
      {{"kivo", "--kivo-optional-runtime-preflight", "/tmp/dir"}, ProcessRole::kPreflight},
      {{"kivo", "--kivo-optional-runtime-model-preflight"}, ProcessRole::kPreflight},
      {{"kivo", "/tmp/dir", "--kivo-optional-runtime-preflight"}, ProcessRole::kUserInterface},
      {{"kivo", "--check-webview2=1"}, ProcessRole::kUserInterface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command_line));
    EXPECT_EQ(process_role(c.command_line), c.role);
  }
}

TEST(WaitForPidArgumentTest, OnlyTheFirstValidNonZero32BitValueCounts) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::uint32_t> pid;
  };
  // The limits are those of an unsigned 32-bit number: 4294967295 is taken and 4294967296, one
  // more, is refused. One plus sign and leading zeros are accepted, so "007" gives 7, but a space,
  // a second plus or a trailing letter spoils the value. A spoiled or zero value is skipped and
  // the search goes on: with 0, 55 and 66 the answer is 55.
  const Case cases[] = {
      {{"--kivo-wait-for-pid=0"}, std::nullopt},
      {{"--kivo-wait-for-pid=-5"}, std::nullopt},
      {{"--kivo-wait-for-pid="}, std::nullopt},
      {{"--kivo-wait-for-pid=+"}, std::nullopt},
      {{"--kivo-wait-for-pid=4294967296"}, std::nullopt},
      {{"--kivo-wait-for-pid=12a"}, std::nullopt},
      {{"--kivo-wait-for-pid= 12"}, std::nullopt},
      {{"--kivo-wait-for-pid=++12"}, std::nullopt},
      {{"--kivo-wait-for-pid=4294967295"}, 4294967295u},
      {{"--kivo-wait-for-pid=+1234"}, 1234u},
      {{"--kivo-wait-for-pid=007"}, 7u},
      {{"--kivo-wait-for-pid=0", "--kivo-wait-for-pid=55", "--kivo-wait-for-pid=66"}, 55u},
      {{"--KIVO-wait-for-pid=5"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(wait_for_pid_argument(c.arguments), c.pid);
  }
}

// Two failed launches turn safe mode on without an argument, one does not. --safe-mode takes
// precedence over that rule: with 3 failures the reason is still kArgument. --safe-mode-entry
// alone never turns safe mode on in these cases, it just names the path for a launch that has
// --safe-mode.
TEST(SafeModeDecisionTest, CrashLoopRuleAndEntryPath) {
  using Path = SafeModeEntryPath;
  struct Case {
    std::vector<std::string> arguments;
    std::size_t failed;
    bool desktop_entry;
    SafeModeDecision decision;
  };
  const SafeModeDecision none{};
  // For the path, the last recognised entry value wins: menu then startup_prompt gives
  // kStartupPrompt, while menu then tray stays kMenu because tray is not recognised. With no
  // recognised value left, desktop_entry decides between kShortcut and kArgument. Values are
  // case-sensitive, so MENU counts as unrecognised.
  const Case cases[] = {
      {{}, 0, false, none},
      {{}, 1, false, none},
      {{"--safe-mode-entry=menu"}, 2, false, {SafeModeReason::kAutomatic, Path::kAutomatic}},
      {{"--safe-mode-entry=menu"}, 0, false, none},
      {{"--safe-mode"}, 0, false, {SafeModeReason::kArgument, Path::kArgument}},
      {{"--safe-mode"}, 0, true, {SafeModeReason::kArgument, Path::kShortcut}},
      {{"--safe-mode"}, 3, false, {SafeModeReason::kArgument, Path::kArgument}},
      {{"--safe-mode", "--safe-mode-entry=menu", "--safe-mode-entry=startup_prompt"},
       0,
       false,
       {SafeModeReason::kArgument, Path::kStartupPrompt}},
      {{"--safe-mode-entry=startup_prompt", "--safe-mode-entry=menu", "--safe-mode"},
       0,
       true,
       {SafeModeReason::kArgument, Path::kMenu}},
      {{"--safe-mode", "--safe-mode-entry=menu", "--safe-mode-entry=tray"}, 0, false, {SafeModeReason::kArgument, Path::kMenu}},
      {{"--safe-mode", "--safe-mode-entry=tray"}, 0, false, {SafeModeReason::kArgument, Path::kArgument}},
      {{"--safe-mode", "--safe-mode-entry=tray"}, 0, true, {SafeModeReason::kArgument, Path::kShortcut}},
      {{"--safe-mode", "--safe-mode-entry=MENU"}, 0, false, {SafeModeReason::kArgument, Path::kArgument}},
      {{"--Safe-Mode"}, 0, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " failed " + std::to_string(c.failed));
    EXPECT_EQ(decide_safe_mode(c.arguments, c.failed, c.desktop_entry), c.decision);
  }
}

// The options the program's own callers pass (relaunches, the autostart entry, the desktop
// entry's link, the hooks) go on to the launch; only an option nobody passes is refused.
TEST(CommandLineAnswerTest, CallersOptionsGoOnAndOnlyStrangersAreRefused) {
  // No exit code means the command line was not answered and the launch goes on; 0 is an answered
  // question and 2 a refused option.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<int> exit_code;
  };
  // What does not look like an option, such as a link or a lone dash, passes through. Options are
  // compared whole and case-sensitively, so "--safe-mode=1" is refused although "--safe-mode" is
  // known.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"a link", {"kivorvc://voice/7"}, std::nullopt},
      {"a relaunch", {"--autostart", "--safe-mode", "--safe-mode-entry=menu", "--kivo-wait-for-pid=4242"}, std::nullopt},
      {"the software rendering retry", {"--kivo-webview2-software-rendering", "kivorvc://auth"}, std::nullopt},
      {"a lone dash is an argument", {"-"}, std::nullopt},
      {"version", {"--version"}, 0},
      {"help after a link", {"kivorvc://voice/7", "--help"}, 0},
      {"an option's name with a value", {"--safe-mode=1"}, 2},
      {"another case", {"--SAFE-MODE"}, 2},
      {"a short option", {"-h"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_command_line(c.arguments, "9.9.9");
    EXPECT_EQ(answer ? std::optional<int>(answer->exit_code) : std::nullopt, c.exit_code);
    // The refused cases hold a single argument, so front() is the option that the message must
    // name. The prefix check leaves room for further text after the first line.
    if (answer && answer->exit_code == 2) {
      EXPECT_EQ(answer->standard_output, "");
      EXPECT_TRUE(answer->standard_error.starts_with("kivo-daze: unknown option '" + c.arguments.front() + "'\n"));
    }
  }
  // The version printed is the one handed in by the caller, here 9.9.9.
  EXPECT_EQ(answer_command_line(std::vector<std::string>{"--version"}, "9.9.9")->standard_output, "kivo-daze 9.9.9\n");
}

TEST(DesktopEntryTest, StartedFromADesktopEntryOfThisProcess) {
  struct Case {
    const char* file;
    const char* pid;
    bool expected;
  };
  // The file name is compared without regard to case or surrounding white space, and the pid must
  // be a plain number equal to 4242, this process's pid in the test. The pid matters because
  // environment variables are inherited: a program started by a desktop-launched one would see the
  // same file name with its parent's pid. A null pointer stands for an unset variable.
  const Case cases[] = {
      {"/usr/share/applications/daze.marlquist.app.desktop", "4242", true},
      {"  /usr/share/applications/Daze.Marlquist.App.DESKTOP \n", "4242", true},
      {"/usr/share/applications/daze.marlquist.app.desktop", "4243", false},
      {"/usr/share/applications/daze.marlquist.app.desktop", "4242x", false},
      {"/usr/share/applications/daze.marlquist.app.desktop", "", false},
      {"/usr/share/applications/daze.marlquist.app.desktop", nullptr, false},
      {nullptr, "4242", false},
      {"/usr/share/applications/daze.desktop.lnk", "4242", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(started_from_desktop_entry(c.file, c.pid, 4242), c.expected);
  }
}

class ProgramEntryTest : public entry_test_support::EntryChildTest {};

TEST_F(ProgramEntryTest, OneShotRolesEndWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // The record hook is found even behind --safe-mode, whereas the worker flag needs the first
  // place. The last expectation depends on the machine the test runs on: whether webkit_version()
  // finds a version decides between the two codes.
  const Case cases[] = {
      {{"--kivo-inference-worker", "x"}, kExitChildFailed},
      {{"--kivo-inference-worker"}, kExitChildFailed},  // no worker loop in these roles
      {{"--kivo-optional-runtime-preflight", "/tmp/x"}, kExitChildFailed},
      {{"--kivo-optional-runtime-model-preflight"}, kExitChildFailed},
      {{"--record-install-completed"}, kExitHookFailed},
      {{"--safe-mode", "--record-uninstall-startup-context"}, kExitHookFailed},
      {{"--kivo-inference-worker", "--check-webview2"}, webkit_version() ? kExitOk : kExitWebViewMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto result = enter(c.arguments, printing_roles());
    EXPECT_EQ(result.exit_code, c.exit_code);
    // Both the wait and the application run of printing_roles print, so empty output proves that
    // neither was reached.
    EXPECT_EQ(result.output, "");
  }
}

TEST_F(ProgramEntryTest, WorkerRoleEndsWithTheLoopsCode) {
  ProcessRoles roles = printing_roles();
  roles.inference_worker = [] {
    std::printf("worker");
    return 0;
  };
  const auto worker = enter({"--kivo-inference-worker"}, roles);
  EXPECT_EQ(worker.exit_code, 0);
  EXPECT_EQ(worker.output, "worker");

  // The worker loop is available this time, yet one extra argument still ends in failure. The
  // empty output shows that the loop was not started.
  const auto misused = enter({"--kivo-inference-worker", "--safe-mode"}, roles);
  EXPECT_EQ(misused.exit_code, kExitChildFailed);
  EXPECT_EQ(misused.output, "");

  // The flag later on the line is only an argument of the user interface.
  const auto interface = enter({"x", "--kivo-inference-worker"}, roles);
  EXPECT_EQ(interface.exit_code, 7);
  EXPECT_EQ(interface.output, "run none none default");
}

TEST_F(ProgramEntryTest, WaitsForTheFirstValidPreviousInstanceOnly) {
  struct Case {
    std::vector<std::string> arguments;
    const char* output;
  };
  // A value that fails the pid check does not stop the launch, it just means that nothing is
  // waited for. In the last case 0 is skipped, 1234 is waited for and 99 is ignored.
  const Case cases[] = {
      {{"--kivo-wait-for-pid=0"}, "run none none default"},
      {{"--kivo-wait-for-pid=-5"}, "run none none default"},
      {{"--kivo-wait-for-pid="}, "run none none default"},
      {{"--kivo-wait-for-pid=4294967296"}, "run none none default"},
      {{"--kivo-wait-for-pid=+1234"}, "wait 1234; run none none default"},
      {{"--kivo-wait-for-pid=0", "--kivo-wait-for-pid=+1234", "--kivo-wait-for-pid=99"}, "wait 1234; run none none default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto result = enter(c.arguments, printing_roles());
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(ProgramEntryTest, SafeModeFromTheHistoryAndTheArguments) {
  struct Case {
    std::vector<std::string> outcomes;  // oldest first
    std::vector<std::string> arguments;
    bool desktop_entry;
    const char* output;
  };
  // Two unfinished launches at the end of the history give automatic safe mode, and the menu
  // argument does not change its path. A ui_ready launch between two unfinished ones breaks the
  // row, leaving a count of one and a normal start. In the last case the history would be enough,
  // but --safe-mode sets the reason to argument.
  const Case cases[] = {
      {{"in_progress", "in_progress"}, {"--safe-mode-entry=menu"}, false, "run automatic automatic safe_mode"},
      {{"in_progress"}, {}, false, "run none none default"},
      {{"in_progress", "ui_ready", "in_progress"}, {}, false, "run none none default"},
      {{}, {"--safe-mode", "--safe-mode-entry=menu", "--safe-mode-entry=startup_prompt"}, false,
       "run argument startup_prompt safe_mode"},
      {{}, {"--safe-mode", "--safe-mode-entry=tray"}, false, "run argument argument safe_mode"},
      {{}, {"--safe-mode", "--safe-mode-entry=tray"}, true, "run argument shortcut safe_mode"},
      {{}, {"--safe-mode-entry=menu"}, false, "run none none default"},
      {{"in_progress", "in_progress"}, {"--safe-mode"}, false, "run argument argument safe_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outcomes) + " " + ::testing::PrintToString(c.arguments));
    std::vector<LaunchSummary> history;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) history.push_back(launch("l" + std::to_string(i), c.outcomes[i]));
    // Removing the folder drops the previous case's history and whatever its launch recorded,
    // which would otherwise count towards the crash-loop rule here. A case without outcomes
    // therefore starts with no history.
    std::filesystem::remove_all(logs());
    if (!history.empty()) write_history(history);
    // This callback has to run in the child before the entry does: getpid() must give the pid of
    // the process that makes the decision, or the launch would not count as started from the
    // desktop entry.
    const auto result = enter(c.arguments, printing_roles(), [&] {
      if (!c.desktop_entry) return;
      ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/daze.marlquist.app.desktop", 1);
      ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
    });
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.output, c.output);
  }
}

// Covers the three results with two real children: one that exits at once and one held open by a
// pipe until the test lets it go. The waits must not reap the child, since the test calls waitpid
// itself afterwards.
TEST(ProcessWaitTest, EndedTimedOutAndNotOpened) {
  const pid_t quick = ::fork();
  if (quick == 0) ::_exit(0);
  // The child has ended (or ends now) and is not yet reaped: its pidfd is readable at once.
  EXPECT_EQ(wait_for_process_end(static_cast<std::uint32_t>(quick), std::chrono::seconds(5)), ProcessWait::kEnded);
  ::waitpid(quick, nullptr, 0);

  // The second child blocks reading this pipe, so it stays alive for exactly as long as the test
  // keeps the write end open. No sleeping is needed to get a dependable time-out.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t waiting = ::fork();
  // The child closes its own copy of the write end first. While it held one, its read would not
  // see end of file, and closing the parent's copy would not end it.
  if (waiting == 0) {
    ::close(hold[1]);
    char byte = 0;
    // The read returns 0 at end of file. Its value does not matter, only that it returned.
    [[maybe_unused]] auto n = ::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // A zero time-out asks for the present state without blocking: the child is still in its read,
  // so the answer is kTimedOut.
  EXPECT_EQ(wait_for_process_end(static_cast<std::uint32_t>(waiting), std::chrono::milliseconds(0)), ProcessWait::kTimedOut);
  ::close(hold[1]);  // lets it end
  EXPECT_EQ(wait_for_process_end(static_cast<std::uint32_t>(waiting), std::chrono::seconds(5)), ProcessWait::kEnded);
  ::waitpid(waiting, nullptr, 0);

  EXPECT_EQ(wait_for_process_end(0, std::chrono::seconds(1)), ProcessWait::kNotOpened);
  // 4294967295 becomes -1 as a signed 32-bit pid, which like 0 names no single process, so there
  // is nothing to open.
  EXPECT_EQ(wait_for_process_end(4294967295u, std::chrono::seconds(1)), ProcessWait::kNotOpened);
  // A reaped child's pid names no process (pids are not reused this quickly).
  EXPECT_EQ(wait_for_process_end(static_cast<std::uint32_t>(quick), std::chrono::seconds(1)), ProcessWait::kNotOpened);
}

}  // namespace
}  // namespace kivo::app::program_entry_test
