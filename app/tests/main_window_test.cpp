// Opening the main window on the test display with the real shell, context and web process.
#include "app/shell/window_lifecycle/main_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/window_lifecycle/webview_data_folder.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/named_thread.h"
#include "platform/shell.h"

namespace kivo::app::main_window_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace webview = platform::webview;
using context::testing::pump_until;
using namespace std::chrono_literals;
using Opened = std::expected<webview::Window*, MainWindowError>;

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    root_ = fs::temp_directory_path() / fmt::format("kivo-main-window-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
  }

  void TearDown() override {
    app_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void build(std::string webkit_version = "2.50.6", bool with_lifecycle = true) {
    shell::AppBuilder builder;
    auto context = std::make_shared<context::ApplicationContext>(context::build_application_context());
    install_page_bridge(builder, *context);
    builder.manage(context);
    if (with_lifecycle)
      builder.manage(std::make_shared<WindowLifecycle>(WindowBehaviorConfig{}, LaunchTrigger::kManual));
    builder.manage(std::make_shared<MainWindowSetup>(
        MainWindowSetup{.local_data_dir = root_ / "local",
                        .roaming_data_dir = root_ / "roaming",
                        .webkit_version = [webkit_version] { return std::optional<std::string>(webkit_version); },
                        .start_watchdog = [this] { watchdogs_.fetch_add(1); }}));
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
  }

  // Runs ensure_main_window on a thread of its own while this thread runs the main loop.
  std::optional<Opened> open_on_thread(bool arm) {
    std::optional<Opened> result;
    std::atomic<bool> done{false};
    auto thread = base::NamedThread::start("main-window-open", 0, [&] {
      result = ensure_main_window(*app_, arm);
      done.store(true);
    });
    EXPECT_TRUE(thread);
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    thread->join();
    return result;
  }

  static inline bool has_display_ = false;
  static inline int counter_ = 0;
  fs::path root_;
  std::unique_ptr<shell::App> app_;
  std::atomic<int> watchdogs_{0};
};

TEST_F(MainWindowTest, TooOldAWebkitIsTheMissingRuntimeAndTouchesNoFolder) {
  build("2.38.6");
  auto opened = ensure_main_window(*app_, true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (MainWindowError{"webview2_runtime_missing", true}));
  EXPECT_FALSE(fs::exists(root_ / "local"));
  EXPECT_EQ(watchdogs_.load(), 0);
  EXPECT_EQ(get_main_window(*app_), nullptr);
}

TEST_F(MainWindowTest, WithoutLifecycleStateNothingOpens) {
  build("2.50.6", false);
  EXPECT_EQ(find_window_lifecycle(*app_), nullptr) << "the status lookup finds nothing yet";
  auto opened = ensure_main_window(*app_, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "window_create_failed");
}

TEST_F(MainWindowTest, FinishingACloseMarksThePromptHandledAndClosesTheWindow) {
  build();
  auto& lifecycle = app_->state<WindowLifecycle>();
  EXPECT_TRUE(finish_window_close(*app_)) << "no window: nothing to close";
  EXPECT_TRUE(lifecycle.close_prompt_handled.load());
  auto opened = open_on_thread(false);
  ASSERT_TRUE(opened && *opened);
  present_main_window(*app_);
  EXPECT_TRUE(finish_window_close(*app_));
  EXPECT_TRUE(pump_until([&] { return get_main_window(*app_) == nullptr; }, 10s)) << "the window closed";
  // The shell drops the closed window from its table on an idle turn that must run before the
  // shell goes away.
  pump_until([] { return false; }, 300ms);
}

TEST_F(MainWindowTest, TwoOpenersEndWithOneWindowAndTheSecondFindsIt) {
  build();
  std::optional<Opened> first, second;
  std::atomic<int> done{0};
  auto a = base::NamedThread::start("main-window-open", 0, [&] {
    first = ensure_main_window(*app_, true);
    done.fetch_add(1);
  });
  auto b = base::NamedThread::start("main-window-open", 0, [&] {
    second = ensure_main_window(*app_, true);
    done.fetch_add(1);
  });
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(pump_until([&] { return done.load() == 2; }));
  a->join();
  b->join();
  ASSERT_TRUE(first && *first) << first->error().code;
  ASSERT_TRUE(second && *second) << second->error().code;
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(watchdogs_.load(), 1) << "only the opening that built the window arms a watchdog";
  EXPECT_TRUE(fs::exists(root_ / "local" / "data")) << "the normal profile is the local data folder";
}

TEST_F(MainWindowTest, TheMainThreadKeepsTheLoopRunningWhileAnotherOpenerHoldsTheLock) {
  build();
  auto& lifecycle = app_->state<WindowLifecycle>();
  std::atomic<bool> locked{false}, served{false};
  auto holder = base::NamedThread::start("lock-holder", 0, [&] {
    std::lock_guard held(lifecycle.main_window_lock);
    locked.store(true);
    // Needs the main loop: it would never run if the main thread blocked on the lock.
    webview::run_on_main([&] { served.store(true); }, webview::MainWait::kUntilDone);
  });
  ASSERT_TRUE(holder);
  while (!locked.load()) std::this_thread::yield();
  auto opened = ensure_main_window(*app_, false);
  holder->join();
  EXPECT_TRUE(served.load());
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(watchdogs_.load(), 0) << "an opening without arming starts no watchdog";
}

TEST_F(MainWindowTest, PresentingShowsTheWindowAndLocalStorageLandsInItsProfile) {
  build();
  auto opened = open_on_thread(true);
  ASSERT_TRUE(opened && *opened);
  webview::Window* window = **opened;
  present_main_window(*app_);
  EXPECT_TRUE(window->is_visible());
  // The script must run in the application's page, not in the blank page before it.
  ASSERT_TRUE(pump_until([&] {
    auto origin = context::testing::run_script(*window, "return location.origin;", 5s);
    return origin && *origin == "\"kivo://localhost\"";
  }));
  auto stored = context::testing::run_script(*window, "localStorage.setItem('kivo-test', 'kept'); return 1;");
  ASSERT_TRUE(stored) << stored.error().text();
  // WebKit writes local storage shortly after the change; the profile's local-storage folder must
  // be where the carry-over looks.
  const fs::path storage = local_storage_path(root_ / "local");
  EXPECT_TRUE(pump_until([&] { return newest_local_storage_time(storage).has_value(); }, 20s))
      << "nothing written under " << storage;
}

TEST_F(MainWindowTest, AnExistingWindowIsReturnedUntouched) {
  build();
  auto first = open_on_thread(true);
  ASSERT_TRUE(first && *first);
  auto again = open_on_thread(true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**first, **again);
  EXPECT_EQ(watchdogs_.load(), 1);
}

}  // namespace
}  // namespace kivo::app::main_window_test
