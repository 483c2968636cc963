// The application run: a context that panics, and whole runs of the kivo-daze executable with
// fresh folders on the test display, ended by SIGTERM as a logout ends them.
#include "app/shell/application/run_application.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "app/tests/shell_test_support.h"
#include "kivo-base/panic.h"
#include "kivo-base/unique_fd.h"
#include "kivo_test_paths.h"

namespace kivo::app::run_application_test {
namespace {

using testing::diagnostic_stages;
using testing::file_text;

// Checks a start of the application from both sides. The first fixture calls run_application in a
// child process with replaced services, and the parent then judges the exit code and the stages
// the child left in the logs folder. The second spawns the built executable with an environment
// made from scratch, polls its stage file until the setup has ended, signals it and reads what it
// wrote. A child is reaped either by wait_for_setup, when that returns false early, or by
// exit_code, so the exit code is asked for only after a successful wait or with no wait before it.
class RunApplicationTest : public testing::LogsFolderTest {};

TEST_F(RunApplicationTest, PanickingContextBodyEndsWith101) {
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              ApplicationRunServices services;
              // The explicit return type is needed: the body has no return statement, so the
              // lambda would otherwise be deduced as returning void and would not fit a service
              // that yields a context.
              services.generate_context = []() -> context::ApplicationContext { base::panic("context body failed"); };
              platform::PathEnvironment nowhere;
              services.paths = platform::Paths(nowhere);
              run_application(std::move(services));
            }),
            101);
  // The parent reads the stages from disk, since nothing in the child's memory survives it. The
  // list stops before "app builder created", which places the context's generation ahead of the
  // builder.
  EXPECT_EQ(diagnostic_stages(logs_), (std::vector<std::string>{"process started", "crash reporter initialized",
                                                                "file logging deferred until setup"}));
}

// Runs the same early start under three combinations of role and safe mode. The second launch in
// safe mode expects no "safe mode active" stage, so that stage depends on the instance role as
// well as on the decision made beforehand.
TEST_F(RunApplicationTest, InstanceRoleAndSafeModeShapeTheEarlyStages) {
  struct Case {
    const char* name;
    bool safe_mode;
    bool other_instance;
    std::vector<std::string> want;
  };
  const std::vector<std::string> early = {"process started", "crash reporter initialized",
                                          "file logging deferred until setup"};
  // Appends to a copy of the common stages, so the cases stay independent: the first launch
  // expects 3 + 2 = 5 stages, the one in safe mode 3 + 3 = 6.
  const auto with = [&](std::vector<std::string> tail) {
    auto stages = early;
    stages.insert(stages.end(), tail.begin(), tail.end());
    return stages;
  };
  const Case cases[] = {
      {"first launch", false, false, with({"app builder created", "single instance plugin configured"})},
      {"first launch in safe mode", true, false,
       with({"safe mode active", "app builder created", "single instance plugin configured"})},
      {"second launch in safe mode", true, true, with({"app builder created", "single instance plugin configured"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stages and history of the previous case would otherwise count in this one. The runtime
    // folder stays, but a lock taken there ends with the child that held it.
    std::filesystem::remove_all(logs_);
    const auto runtime = root_ / "runtime";
    std::filesystem::create_directories(runtime);
    // Without a display the build fails, so the run returns after the builder's stage.
    EXPECT_EQ(testing::run_in_child([&] {
                ::unsetenv("DISPLAY");
                ::unsetenv("WAYLAND_DISPLAY");
                configure_startup_records({nullptr, logs_});
                if (c.safe_mode) decide_ui_rendering(SafeModeReason::kArgument, {});
                // Held until the lambda returns, so the lock outlasts the whole run_application
                // call; closing the descriptor earlier would release it.
                base::UniqueFd held(::open((runtime / "daze.marlquist.app-sim.lock").c_str(),
                                           O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                // Zero initialisation matters here: start 0 and length 0 cover the whole file, and
                // an open file description lock requires l_pid to be 0.
                struct flock lock {};
                lock.l_type = F_WRLCK;
                if (c.other_instance) {
                  // An open file description lock belongs to this open of the file, not to the
                  // process. It therefore conflicts with another open in the same process, which
                  // lets one child play both the running instance and the second launch; a classic
                  // record lock would not conflict with itself.
                  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &lock), 0);
                }
                ApplicationRunServices services;
                platform::PathEnvironment environment;
                environment.xdg_runtime_dir = runtime.string();
                services.paths = platform::Paths(environment);
                services.handle_run_failure = [](const base::Error&) {};
                // The run returns 0 even though the build failed: the failure goes to the handler
                // above, which ignores it here, and does not become an exit code.
                EXPECT_EQ(run_application(std::move(services)), 0);
              }),
              0);
    EXPECT_EQ(diagnostic_stages(logs_), c.want);
    // Only a first instance writes the startup history, so a second launch leaves no trace in what
    // later starts are judged by.
    EXPECT_EQ(std::filesystem::exists(logs_ / "startup-history.json"), !c.other_instance);
  }
}

// Reads the first word of the file the build names. A missing or empty file gives nullopt, on
// which the tests that need a display skip themselves.
std::optional<std::string> test_display() {
  std::ifstream in(KIVO_XVFB_DISPLAY_FILE);
  std::string display;
  if (!(in >> display)) return std::nullopt;
  return display;
}

class ProgramRunTest : public testing::TempFolderTest {
 protected:
  std::filesystem::path logs() const { return folder_ / "state" / "daze.marlquist.app" / "logs"; }

  // Starts kivo-daze with fresh XDG folders under the test's folder and `display`; its standard
  // error goes to "stderr.txt".
  pid_t start(const std::optional<std::string>& display, std::optional<std::string> argument = std::nullopt,
              const std::string& errors_file = "stderr.txt") {
    // This list is the child's entire environment. WAYLAND_DISPLAY and the user's own XDG folders
    // are therefore not inherited, and without `display` the program has no display at all.
    std::vector<std::string> variables = {
        "HOME=" + folder_.string(),
        "XDG_DATA_HOME=" + (folder_ / "data").string(),
        "XDG_STATE_HOME=" + (folder_ / "state").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
        "XDG_RUNTIME_DIR=" + folder_.string(),
        "PATH=/usr/bin:/bin",
    };
    if (display) variables.push_back("DISPLAY=" + *display);
    // Sanitizer settings are the exception to the fresh environment, so an instrumented program
    // follows the same options as the test.
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(kept); value != nullptr) variables.push_back(std::string(kept) + "=" + value);
    }
    // posix_spawn takes a null-terminated array of pointers. These point into the strings of
    // `variables`, which must not grow or change from here until the spawn.
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string errors = (folder_ / errors_file).string();
    // Opens the file as descriptor 2 in the child only. O_TRUNC empties it at each start, so a
    // process started while another still runs needs an errors file of its own.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = KIVO_DAZE_EXECUTABLE;
    std::vector<char*> arguments = {program.data()};
    if (argument) arguments.push_back(argument->data());
    arguments.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns the error number itself rather than setting errno, hence the comparison
    // with 0.
    EXPECT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  // Waits for the child to reach the setup's end; false when it ended first or took a minute.
  bool wait_for_setup(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      // The stages are looked at before the process, so a child that completed its setup and ended
      // straight afterwards still counts as having reached it.
      const auto stages = diagnostic_stages(logs());
      if (!stages.empty() && stages.back() == "app setup completed") return true;
      // With WNOHANG the call gives 0 while the child runs. Getting the child's id back means that
      // it has ended and is now reaped, so its status cannot be fetched again.
      if (::waitpid(child, nullptr, WNOHANG) == child) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static int exit_code(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal becomes 128 plus its number, as in a shell: an unhandled SIGTERM (15)
    // gives 143 and cannot be mistaken for a normal exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ProgramRunTest, SigtermDuringTheStartIsAQuickExitAndNeverLeadsToSafeMode) {
  const auto display = test_display();
  if (!display) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  // The runs share one folder, so the saved startup state carries over and would show if quick
  // exits added up to a safe mode start.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    // Only the stage file is cleared, so the wait below sees this run's stages. The state and the
    // log must stay, as both are checked across runs.
    std::filesystem::remove(logs() / "startup-diagnostic.txt");
    const pid_t child = start(display);
    ASSERT_TRUE(wait_for_setup(child)) << file_text(folder_ / "stderr.txt");
    ::kill(child, SIGTERM);
    EXPECT_EQ(exit_code(child), 0);
    // The signal is sent once the setup has completed; a slow machine may have gone on into the
    // page's load by the time it lands, so the stages between are the start's own in its order.
    const std::vector<std::string> setup = {"process started", "crash reporter initialized",
                                            "file logging deferred until setup", "app builder created",
                                            "single instance plugin configured", "primary instance confirmed",
                                            "app setup entered", "app log directory ready",
                                            "file logging initialized", "app setup completed"};
    const std::vector<std::string> page = {"webview page load started", "webview page load finished",
                                           "frontend_bootstrap_started", "frontend_module_loaded", "react_committed"};
    const auto stages = diagnostic_stages(logs());
    // Ten setup stages and the final "quick_exit" make at least 11. This has to be an ASSERT,
    // because the iterator ranges below would leave the vector if it were shorter.
    ASSERT_GE(stages.size(), setup.size() + 1) << ::testing::PrintToString(stages);
    EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + setup.size()), setup);
    EXPECT_EQ(stages.back(), "quick_exit");
    const std::vector<std::string> between(stages.begin() + setup.size(), stages.end() - 1);
    ASSERT_LE(between.size(), page.size()) << ::testing::PrintToString(stages);
    // The page's stages must form a prefix of the expected order. With 13 stages in all, two lie
    // between, and they have to be the load's start and its finish.
    EXPECT_EQ(between, std::vector<std::string>(page.begin(), page.begin() + between.size()));
    const std::string state = file_text(logs() / "startup-state.json");
    EXPECT_NE(state.find("\"outcome\":\"quick_exit\""), std::string::npos) << state;
    EXPECT_EQ(state.find("\"safeMode\":true"), std::string::npos) << state;
  }
  const std::string log = file_text(logs() / "kivorvc.log");
  const std::regex banner(R"(\n=== RVC Sorvel started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ===\n)");
  // Three banners show that each run appends to the log instead of replacing it.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), banner), std::sregex_iterator()), 3) << log;
  for (const std::string& text : std::vector<std::string>{"app_lib: RVC Sorvel starting...\n", "app_lib: Log directory: " + logs().string() + "\n",
                                 "app_lib: Loaded persisted config from " +
                                     (folder_ / "data" / "daze.marlquist.app" / "config.json").string() + "\n",
                                 "app_lib: [quit] SIGTERM received; exiting\n"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  // Every line but the banners' is a record in the layout.
  const std::regex record(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) +\S+ \S+: .*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // A banner is written with a line break before it, so blank lines are expected next to it.
    if (line.empty() || line.starts_with("=== RVC Sorvel started at ")) continue;
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
}

TEST_F(ProgramRunTest, TheStartMigratesCommunityPitchRestoresTheVoiceAndTakesASecondLaunchsLink) {
  const auto display = test_display();
  if (!display) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  const std::filesystem::path voices = folder_ / "data" / "daze.marlquist.app" / "voices.json";
  std::filesystem::create_directories(voices.parent_path());
  // A community voice at pitch 0 under defaults version 0 is the case the migration changes. It is
  // also the active voice, so the start has to restore the migrated pitch, 9, and not the stored
  // 0.
  std::ofstream(voices) << R"({"voices":[{"id":"vexa-v1","name":"Vexa","modelPath":"vexa-v1/model.onnx",)"
                           R"("createdAt":"2026-01-01T00:00:00.000+00:00","pitchShift":0,"source":"community"}],)"
                           R"("activeVoiceId":"vexa-v1","pitchDefaultsVersion":0})";
  const pid_t child = start(display);
  ASSERT_TRUE(wait_for_setup(child)) << file_text(folder_ / "stderr.txt");
  // Shares the first program's folders and so its runtime directory, where the instances meet. It
  // exits with 0 after passing its arguments on; they count as 2 because the program's name comes
  // before the link.
  const pid_t second = start(display, std::string("kivorvc://auth/callback?state=1"), "second-stderr.txt");
  EXPECT_EQ(exit_code(second), 0) << file_text(folder_ / "second-stderr.txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first program handles the link on its own time, possibly after the second has ended, so
  // the log is polled. Running out of time is not a failure here; the checks on the log's text
  // below report it.
  while (file_text(logs() / "kivorvc.log").find("Rejected Kivo deep-link action") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGTERM);
  EXPECT_EQ(exit_code(child), 0);
  const std::string log = file_text(logs() / "kivorvc.log");
  for (const char* text : {"Applied community pitch defaults to 1 legacy voice(s)\n",
                           "Restored selected RVC voice pitch: 9 (saved: 9)\n",
                           "Single instance: received 2 argument(s), deep_link=true\n",
                           "Rejected Kivo deep-link action rejection=invalid_path\n"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << " missing from\n" << log;
  }
  // The space after the colon tells the program's rewritten file from the compact one stored
  // above.
  EXPECT_NE(file_text(voices).find("\"pitchDefaultsVersion\": 1"), std::string::npos) << file_text(voices);
}

// A missing display is reported on standard error and still ends with exit code 0, so the message
// is the only sign of it.
TEST_F(ProgramRunTest, WithoutADisplayItSaysSoAndEnds) {
  const pid_t child = start(std::nullopt);
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_NE(file_text(folder_ / "stderr.txt").find("could not open a display"), std::string::npos)
      << file_text(folder_ / "stderr.txt");
}

}  // namespace
}  // namespace kivo::app::run_application_test
