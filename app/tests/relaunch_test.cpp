/*
 * Checks how a restart is put together: the argument list, the environment and the detached child
 * process. The first two cases are tables over plain functions, relaunch_arguments and
 * relaunch_environment_for, which take the current state as input and return the new list. The
 * others call spawn_detached with a real shell script, which reports what it was given, and with a
 * program that does not exist. Arguments are compared in order, environments without regard to it.
 */
#include "app/shell/startup_recovery/relaunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::relaunch_test {
namespace {

using Args = std::vector<std::string>;
// Ends up in the expected lists as --kivo-wait-for-pid=4242; a different number there, such as 17,
// stands for an earlier restart.
constexpr std::uint32_t kPid = 4242;

TEST(RelaunchArguments, EachModeKeepsDropsAndAddsAsDesigned) {
  // Starts from safe mode entered through the menu, so a row shows at once whether a mode drops,
  // keeps or replaces those two arguments.
  const Args autostart_safe = {"--autostart", "--safe-mode", "--safe-mode-entry=menu"};
  // Kept arguments stay in their old order and new ones follow. For the startup prompt,
  // --safe-mode keeps its place, the menu entry is dropped, and then the wait argument and the new
  // entry are added. From --autostart alone, the menu mode has to add --safe-mode too, so it comes
  // after the wait argument.
  const struct Case {
    const char* name;
    RelaunchMode mode;
    Args current;
    Args want;
  } cases[] = {
      {"normal drops safe mode", RelaunchMode::kNormal, autostart_safe, {"--autostart", "--kivo-wait-for-pid=4242"}},
      {"startup prompt replaces the entry and keeps one --safe-mode",
       RelaunchMode::kSafeModeStartupPrompt,
       autostart_safe,
       {"--autostart", "--safe-mode", "--kivo-wait-for-pid=4242", "--safe-mode-entry=startup_prompt"}},
      {"menu adds both safe-mode arguments",
       RelaunchMode::kSafeModeMenu,
       {"--autostart"},
       {"--autostart", "--kivo-wait-for-pid=4242", "--safe-mode", "--safe-mode-entry=menu"}},
      {"restart keeps everything",
       RelaunchMode::kRestart,
       autostart_safe,
       {"--autostart", "--safe-mode", "--safe-mode-entry=menu", "--kivo-wait-for-pid=4242"}},
      {"software retry keeps safe mode",
       RelaunchMode::kSoftwareRenderingRetry,
       autostart_safe,
       {"--autostart", "--safe-mode", "--safe-mode-entry=menu", "--kivo-wait-for-pid=4242"}},
      {"an old wait argument and its bare prefix go",
       RelaunchMode::kRestart,
       {"--kivo-wait-for-pid=17", "x", "--kivo-wait-for-pid="},
       {"x", "--kivo-wait-for-pid=4242"}},
      {"the software flag never passes on",
       RelaunchMode::kSoftwareRenderingRetry,
       {"--kivo-webview2-software-rendering", "kivorvc://auth"},
       {"kivorvc://auth", "--kivo-wait-for-pid=4242"}},
      {"a bare entry prefix goes in normal mode",
       RelaunchMode::kNormal,
       {"--safe-mode-entry="},
       {"--kivo-wait-for-pid=4242"}},
      {"unknown arguments stay in order",
       RelaunchMode::kNormal,
       {"--b", "--a"},
       {"--b", "--a", "--kivo-wait-for-pid=4242"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunch_arguments(c.mode, c.current, kPid), c.want);
  }
}

// Takes a copy, so the case tables stay as written. The order of environment entries carries no
// meaning, so both sides are sorted before they are compared.
Args sorted(Args entries) {
  std::ranges::sort(entries);
  return entries;
}

TEST(RelaunchEnvironment, RenderingIsResetUnlessTheSwitchCameFromOutside) {
  // Holds both forms of the software rendering request, the variable and the browser switch, next
  // to an unrelated --foo that has to survive the reset.
  const Args software = {"HOME=/h", "KIVO_WEBVIEW2_SOFTWARE_RENDERING=watchdog",
                         "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo --disable-gpu", "KIVO_LAUNCH_TRIGGER=manual"};
  // Here the app turned software rendering on itself, so a normal restart may take it back.
  const LaunchMode inside{.software_rendering = true,
                          .external_disable_gpu = false,
                          .safe_mode_reason = std::nullopt,
                          .rendering_reason = UiRenderingReason::kAutomaticRecovery};
  // Differs in external_disable_gpu and the reason: the switch was set from outside, so the same
  // normal restart must leave both entries alone.
  const LaunchMode outside{.software_rendering = true,
                           .external_disable_gpu = true,
                           .safe_mode_reason = std::nullopt,
                           .rendering_reason = UiRenderingReason::kExternalEnvironment};
  // The reset removes the switch, not the whole variable: "--foo --disable-gpu" becomes "--foo",
  // and the variable goes when nothing remains. The launch trigger becomes "restart" in each row,
  // whether it was "manual" or absent.
  const struct Case {
    const char* name;
    RelaunchMode mode;
    Args environment;
    LaunchMode launch;
    Args want;
  } cases[] = {
      {"reset drops the request and the switch",
       RelaunchMode::kNormal,
       software,
       inside,
       {"HOME=/h", "KIVO_LAUNCH_TRIGGER=restart", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo"}},
      {"a browser variable holding only the switch goes",
       RelaunchMode::kSafeModeMenu,
       {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--disable-gpu"},
       inside,
       {"KIVO_LAUNCH_TRIGGER=restart"}},
      {"the software retry passes both on",
       RelaunchMode::kSoftwareRenderingRetry,
       software,
       inside,
       {"HOME=/h", "KIVO_LAUNCH_TRIGGER=restart", "KIVO_WEBVIEW2_SOFTWARE_RENDERING=watchdog",
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo --disable-gpu"}},
      {"an outside switch passes on unchanged",
       RelaunchMode::kNormal,
       software,
       outside,
       {"HOME=/h", "KIVO_LAUNCH_TRIGGER=restart", "KIVO_WEBVIEW2_SOFTWARE_RENDERING=watchdog",
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo --disable-gpu"}},
      {"the trigger is set when absent",
       RelaunchMode::kRestart,
       {"A=1"},
       LaunchMode{},
       {"A=1", "KIVO_LAUNCH_TRIGGER=restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(relaunch_environment_for(c.mode, c.environment, c.launch)), sorted(c.want));
  }
}

class SpawnDetachedTest : public testing::TempFolderTest {};

TEST_F(SpawnDetachedTest, ChildGetsItsArgumentsEnvironmentOwnSessionAndNoExtraDescriptors) {
  const auto report = folder_ / "report.txt";
  // A descriptor this process leaves inheritable, as a lock file might be.
  constexpr int kInheritable = 100;
  // Opened without O_CLOEXEC, and dup2 clears that flag on its copy as well, so descriptor 100
  // would pass through a plain exec.
  const int opened = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, kInheritable), kInheritable);
  ::close(opened);
  // $$ is the shell's own pid, so `ls` lists the shell's descriptors and not its own. Field 6 of
  // /proc/<pid>/stat is the session id; cutting at spaces works because the process name, sh, has
  // none.
  const std::string script =
      "{ echo \"args:$1,$2\"; echo \"env:$KIVO_X\"; echo \"sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\";"
      " ls /proc/$$/fd | tr '\\n' ' '; } > \"$3\"";
  // The second parameter is the child's argv[0]. After -c and the script, the next "sh" becomes
  // $0, which makes "a b" $1, "c" $2 and the report path $3. The space in "a b" shows that
  // arguments are not split again.
  auto child = spawn_detached("/bin/sh", "sh", {"-c", script, "sh", "a b", "c", report.string()}, {"KIVO_X=y"});
  ::close(kInheritable);
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  // The child is a direct child of this process, so it can be waited for, and the report is
  // complete once it has ended.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream lines(testing::file_text(report));
  std::string args, env, session, fds;
  std::getline(lines, args);
  std::getline(lines, env);
  std::getline(lines, session);
  std::getline(lines, fds);
  EXPECT_EQ(args, "args:a b,c");
  EXPECT_EQ(env, "env:y");
  // A process whose session id equals its pid leads its own session, so it is not tied to the
  // terminal session of the process that started it.
  EXPECT_EQ(session, "sid:" + std::to_string(*child) + " pid:" + std::to_string(*child));
  std::istringstream listed(fds);
  std::vector<std::string> open;
  for (std::string fd; listed >> fd;) open.push_back(fd);
  // Descriptors are compared as whole words. The shell may hold some of its own, so the list is
  // not fixed: 100 must be absent, and 0, 1 and 2 must be there once each.
  EXPECT_EQ(std::ranges::count(open, std::to_string(kInheritable)), 0) << fds;
  for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(std::ranges::count(open, standard), 1) << fds;
}

TEST_F(SpawnDetachedTest, AMissingProgramIsTheSystemsError) {
  auto child = spawn_detached((folder_ / "missing").string(), "missing", {}, {});
  ASSERT_FALSE(child);
  // The failed exec comes back to the caller as an error instead of a child that exits early. The
  // text is the system's message followed by the error number in eight hex digits; ENOENT is 2.
  EXPECT_EQ(child.error(), "No such file or directory (0x00000002)");
}

}  // namespace
}  // namespace kivo::app::relaunch_test
