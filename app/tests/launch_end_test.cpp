// The orderly ends of a launch on the test display, each in a child process of its own (GTK and
// the start-up records are set once per process): the program's own triggers end the loop, and
// the launch's end is recorded exactly once, where they all pass; a second launch that hands over
// leaves the running instance's record alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/application/run_application.h"
#include "app/shell/application/single_instance.h"
#include "app/shell/startup_recovery/safe_mode_commands.h"
#include "app/shell/window_lifecycle/main_window_events.h"
#include "app/shell/window_lifecycle/tray_menu.h"
#include "app/tests/shell_test_support.h"
#include "kivo-base/unique_fd.h"
#include "kivo_test_paths.h"
#include "platform/shell.h"

namespace kivo::app::launch_end_test {
namespace {

namespace shell = platform::shell;
using testing::diagnostic_stages;
using testing::file_text;

std::optional<std::string> test_display() {
  std::ifstream in(KIVO_XVFB_DISPLAY_FILE);
  std::string display;
  if (!(in >> display)) return std::nullopt;
  return display;
}

// Ends are counted in the diagnostic log because the state file holds a single outcome: an end
// recorded twice would leave that file looking the same, while the count here would be 2.
std::size_t end_records(const std::filesystem::path& logs) {
  const auto stages = diagnostic_stages(logs);
  return static_cast<std::size_t>(std::count(stages.begin(), stages.end(), "quick_exit"));
}

// The program's hooks that take part in ending a launch.
shell::AppBuilder program_builder() {
  shell::AppBuilder builder;
  builder.on_window_event(
      [](shell::App& app, const shell::WindowEvent& event) { handle_main_window_event(app, event); });
  builder.on_signal(answer_quit_signal);
  return builder;
}

class LaunchEndTest : public testing::LogsFolderTest {
 protected:
  void SetUp() override {
    testing::LogsFolderTest::SetUp();
    display_ = test_display();
    // A skip raised in SetUp keeps the test body from running, so the tests below dereference
    // display_ without checking it.
    if (!display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }

  std::optional<std::string> display_;
};

TEST_F(LaunchEndTest, EveryOrderlyEndRecordsTheLaunchEndOnce) {
  struct Case {
    const char* name;
    // Runs on the built application before its loop; what a user or the desktop does.
    std::function<void(shell::App&)> trigger;
  };
  // getpid() is evaluated when the trigger runs, inside the child, so the signal never reaches the
  // test runner. The number is captured by value because the outer parameter is gone by then.
  const auto signal = [](int number) { return [number](shell::App&) { ASSERT_EQ(::kill(::getpid(), number), 0); }; };
  const Case cases[] = {
      {"tray Quit", [](shell::App& app) { handle_tray_menu_event(app, kTrayQuitId); }},
      {"main window closed",
       [this](shell::App& app) {
         platform::webview::WindowOptions options;
         options.entry = {.label = "main", .page = "index.html", .title = "Kivo Daze", .width = 320, .height = 240};
         options.start_url = "about:blank";
         options.user_data_dir = root_ / "webview";
         auto window = app.open_window(std::move(options));
         ASSERT_TRUE(window) << window.error().text();
         (*window)->show();
         (*window)->close();
       }},
      {"SIGTERM", signal(SIGTERM)},
      {"SIGINT", signal(SIGINT)},
      {"SIGHUP", signal(SIGHUP)},
      // The restart command marks the launch before it asks for the exit; the end adds nothing.
      {"restart into safe mode",
       [](shell::App& app) {
         // The relaunch function reports success without starting anything, so no second process
         // appears. The exit still has to be asked for separately, which the next statement does.
         ASSERT_TRUE(restart_in_safe_mode(std::nullopt, [](RelaunchMode) -> std::expected<void, std::string> {
           return {};
         }));
         app.request_exit(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without old logs; otherwise the second case would count the first one's end
    // as well, 2 in place of 1.
    std::filesystem::remove_all(logs_);
    EXPECT_EQ(testing::run_in_launch({nullptr, logs_},
                                     [&] {
                                       ::setenv("DISPLAY", display_->c_str(), 1);
                                       auto app = program_builder().build();
                                       ASSERT_TRUE(app) << app.error().text();
                                       // The trigger fires between build() and run(), so a request
                                       // to end has to survive until the loop starts; were it
                                       // lost, nothing else here would end the loop.
                                       c.trigger(**app);
                                       std::optional<int> ended_with;
                                       // end_launch gets the loop's exit code and a final step
                                       // that here only stores it, so the child lives on to check
                                       // it. The optional tells a final step that never ran
                                       // (nullopt) from one called with 0.
                                       end_launch((*app)->run(), [&](int code) { ended_with = code; });
                                       EXPECT_EQ(ended_with, 0);
                                     }),
              0);
    EXPECT_EQ(end_records(logs_), 1u);
    const auto state = parse_startup_state(file_text(logs_ / "startup-state.json"));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->outcome, StartupOutcome::kQuickExit);
  }
}

TEST_F(LaunchEndTest, ASecondLaunchEndsWithoutTouchingTheRunningLaunchsRecord) {
  StartupStateRecord running;
  running.launch_id = "running-launch";
  running.app_version = std::string(app_version());
  running.stage = "app_setup_completed";
  const std::string running_text = write_startup_state(running);
  testing::write_text(logs_ / "startup-state.json", running_text);
  const auto lock_file = root_ / "instance.lock";
  EXPECT_EQ(testing::run_in_child([&] {
              ::setenv("DISPLAY", display_->c_str(), 1);
              configure_startup_records({nullptr, logs_});
              // The running instance's lock, held through a description of its own.
              base::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
              // Zeroing selects the whole file: l_whence 0 is SEEK_SET, and l_start 0 with l_len 0
              // reaches to the end. F_OFD_SETLK also demands l_pid 0.
              struct flock lock {};
              lock.l_type = F_WRLCK;
              // This kind of lock conflicts with one taken through another open of the same file,
              // even within one process; a classic F_SETLK lock belongs to the process and would
              // not. The descriptor must stay open until build() is done, since closing it drops
              // the lock.
              ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &lock), 0);
              std::optional<int> ended_with;
              SingleInstanceCallbacks callbacks;
              callbacks.end_process = [&](int code) { end_launch(code, [&](int c) { ended_with = c; }); };
              callbacks.delivery_limit = std::chrono::milliseconds(0);
              auto builder = program_builder();
              builder.plugin(single_instance_plugin(lock_file, std::move(callbacks)));
              // Added after the single-instance plugin, which has to stop the build first. If this
              // step ran, begin_startup_state() would start a record for the second launch and the
              // text comparison at the end would fail.
              builder.plugin({"startup-state", [](shell::App&) -> base::Result<void> {
                                begin_startup_state();
                                return {};
                              }});
              EXPECT_FALSE(std::move(builder).build());
              EXPECT_EQ(ended_with, 0);
            }),
            0);
  EXPECT_EQ(file_text(logs_ / "startup-state.json"), running_text);
  EXPECT_EQ(end_records(logs_), 0u);
}

}  // namespace
}  // namespace kivo::app::launch_end_test
