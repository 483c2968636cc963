// The application shell: states by type, plugin order, the setup hook, exits and signals. Each
// case that starts GTK runs in a child process of its own on the test display.
#include "platform/shell.h"
#include "shell_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "kivo-base/panic.h"

namespace kivo::platform::shell_test {
namespace {

using shell_test_support::run_in_child;
using shell_test_support::use_test_display;

// A type of the test's own to register as state. States are looked up by type, so the number in it
// only shows which value a lookup returned.
struct Counter {
  int value = 0;
};

TEST(ShellStatesTest, SecondRegistrationOfATypePanics) {
  shell::AppBuilder builder;
  builder.manage(Counter{1});
  // The two values differ, 1 and 2, so the clash is over the type alone. catch_panic turns the
  // panic into an error value, which lets the test go on and read its message.
  const auto second = base::catch_panic([&] { builder.manage(Counter{2}); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("state type managed twice"), std::string::npos);
}

TEST(ShellStatesTest, PluginNamesAreRefusedTwice) {
  shell::AppBuilder builder;
  builder.plugin({"startup-state", {}});
  // The names are checked as the plugin is added: build() is not called here, and the empty
  // functions play no part.
  EXPECT_FALSE(base::catch_panic([&] { builder.plugin({"startup-state", {}}); }));
  // An empty name is refused on its own account, with no earlier plugin of that name.
  EXPECT_FALSE(base::catch_panic([&] { builder.plugin({"", {}}); }));
}

TEST(ShellBuildTest, NoDisplayFailsTheBuild) {
  EXPECT_EQ(run_in_child([] {
              ::unsetenv("DISPLAY");
              ::unsetenv("WAYLAND_DISPLAY");
              // Both variables are removed in the child alone, so the parent and the later cases
              // keep their environment. A missing display comes back as an error value from
              // build().
              auto app = shell::AppBuilder().build();
              ASSERT_FALSE(app);
              EXPECT_EQ(app.error().text(), "could not open a display for GTK");
            }),
            0);
}

class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is opened only to see that it is there. A skip in SetUp keeps the test body from
    // running, so no child is forked.
    if (!std::ifstream(KIVO_XVFB_DISPLAY_FILE)) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
};

TEST_F(ShellRunTest, PluginsRunInOrderThenTheSetupHookWithTheStates) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              std::vector<std::string> order;
              shell::AppBuilder builder;
              builder.manage(Counter{7});
              for (const char* name : {"single-instance", "startup-state", "deep-link"}) {
                // The function runs later, inside build(), when the loop has moved on; name is
                // therefore captured by value, while order is shared by reference. Each entry
                // joins the name and the state, as in "deep-link:7", which shows that the states
                // are in place before the first plugin runs.
                builder.plugin({name, [&order, name](shell::App& app) -> base::Result<void> {
                                  order.push_back(std::string(name) + ":" + std::to_string(app.state<Counter>().value));
                                  return {};
                                }});
              }
              builder.setup([&order](shell::App& app) -> base::Result<void> {
                order.push_back("setup");
                // A type that was not registered gives null from try_state and a panic from state.
                EXPECT_EQ(app.try_state<std::string>(), nullptr);
                EXPECT_FALSE(base::catch_panic([&] { return app.state<std::string>().size(); }));
                // The exit is asked for while build() is still running the setup hook, so the code
                // has to be kept until run() is called.
                app.request_exit(3);
                return {};
              });
              auto app = std::move(builder).build();
              ASSERT_TRUE(app);
              EXPECT_EQ(order, (std::vector<std::string>{"single-instance:7", "startup-state:7", "deep-link:7", "setup"}));
              EXPECT_EQ((*app)->run(), 3);  // asked before the loop: it does not run
            }),
            0);
}

TEST_F(ShellRunTest, FailingPluginFailsTheBuildBeforeTheNextOne) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              bool later_ran = false;
              shell::AppBuilder builder;
              // The error from a plugin comes out of build() with the plugin's name in front: "no
              // handler" becomes "plugin opener: no handler".
              builder.plugin({"opener", [](shell::App&) -> base::Result<void> { return base::fail("no handler"); }});
              builder.plugin({"dialogs", [&](shell::App&) -> base::Result<void> {
                                later_ran = true;
                                return {};
                              }});
              auto app = std::move(builder).build();
              ASSERT_FALSE(app);
              EXPECT_EQ(app.error().text(), "plugin opener: no handler");
              EXPECT_FALSE(later_ran);
            }),
            0);
}

TEST_F(ShellRunTest, ExitRequestedFromAnotherThreadEndsTheLoop) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              auto app = shell::AppBuilder().build();
              ASSERT_TRUE(app);
              // The request may arrive before run() has started or while the loop is waiting; the
              // result has to be 5 in both orders.
              std::thread requester([&] { (*app)->request_exit(5); });
              EXPECT_EQ((*app)->run(), 5);
              // Destroying a thread that is still joinable ends the process, so it is joined
              // before the lambda returns.
              requester.join();
            }),
            0);
}

TEST_F(ShellRunTest, AnEventQueuedJustBeforeTheAppGoesIsDropped) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              auto app = shell::AppBuilder().build();
              ASSERT_TRUE(app);
              // The join below makes sure the event has been handed over before the application is
              // destroyed, so what follows runs with the event already queued.
              std::thread late([&] { (*app)->emit("late", base::json::Value{{"n", 1}}); });
              late.join();
              app->reset();
              // Runs what is still queued, without blocking, and stops once nothing is ready or
              // after 100 rounds. There is no expectation here: a callback that touched the
              // destroyed application could crash the child, and run_in_child then returns 128
              // plus the signal number, not 0.
              for (int i = 0; i < 100 && g_main_context_iteration(nullptr, false); ++i) {
              }
            }),
            0);
}

TEST_F(ShellRunTest, SignalsReachTheSignalHookOnTheMainThread) {
  // Each signal gets a child of its own, with a fresh application and fresh handlers.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(run_in_child([number] {
                ASSERT_TRUE(use_test_display());
                int seen = 0;
                shell::AppBuilder builder;
                builder.on_signal([&seen](shell::App& app, int signal) {
                  seen = signal;
                  app.request_exit(9);
                });
                auto app = std::move(builder).build();
                ASSERT_TRUE(app);
                ::raise(number);
                // The signal was raised before the loop started, so it must be held until run()
                // can pass it to the hook. The 9 comes from the hook; the default without one is
                // 0.
                EXPECT_EQ((*app)->run(), 9);
                EXPECT_EQ(seen, number);
              }),
              0);
  }
}

TEST_F(ShellRunTest, SignalWithoutAHookExitsWithZero) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              auto app = shell::AppBuilder().build();
              ASSERT_TRUE(app);
              ::raise(SIGTERM);
              // The default handling turns the signal into a normal exit. Had SIGTERM killed the
              // child, run_in_child would return 128 + 15 = 143.
              EXPECT_EQ((*app)->run(), 0);
            }),
            0);
}

}  // namespace
}  // namespace kivo::platform::shell_test
