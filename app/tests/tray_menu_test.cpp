// The tray menu's items: Open, Settings with its pending request, Quit started once, and ids
// nobody knows.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "app/shell/window_lifecycle/tray_menu.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/log.h"

namespace kivo::app::tray_menu_test {

// Feeds menu ids to handle_tray_menu_event and watches three results: how often each callback ran,
// which flags were left in lifecycle_, and what was logged. The log is captured by a sink that
// writes into log_, installed before each test and removed after it. take_pending_window_request
// then plays the reader that collects what the Settings item left behind.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override { base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)}); }
  // The sink refers to log_, which dies with the fixture, so it has to go before anything else
  // logs.
  void TearDown() override { base::set_log_sinks({}); }

  void choose(std::string_view id) { handle_tray_menu_event(&lifecycle_, id, actions_); }

  std::size_t log_lines(std::string_view text) const {
    const std::string log = log_.str();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  WindowLifecycle lifecycle_{WindowBehaviorConfig{}, LaunchTrigger::kManual};
  int shown_ = 0;
  int settings_events_ = 0;
  int quits_started_ = 0;
  // The callbacks count each call without any guard, so a quit count of 1 after two choices is the
  // handler's doing.
  TrayMenuActions actions_{.show_window = [this] { ++shown_; },
                           .emit_open_settings = [this] { ++settings_events_; },
                           .start_quit =
                               [this] {
                                 ++quits_started_;
                                 return true;
                               }};
  std::ostringstream log_;
};

TEST_F(TrayMenu, QuitTwiceLogsOnceAndStartsOneQuit) {
  choose(kTrayQuitId);
  choose(kTrayQuitId);
  EXPECT_EQ(quits_started_, 1);
  EXPECT_EQ(log_lines("[window] Quit requested from the tray"), 1U);
  EXPECT_TRUE(lifecycle_.quit_requested.load());
  EXPECT_EQ(shown_, 0);
}

// Settings both emits an event and leaves a pending request. Taking the request clears it, so the
// second take returns nullopt, as does a take on a null lifecycle.
TEST_F(TrayMenu, SettingsShowsTheWindowAndTheRequestIsTakenOnce) {
  choose(kTraySettingsId);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(settings_events_, 1);
  EXPECT_EQ(take_pending_window_request(&lifecycle_), std::optional<std::string>("settings"));
  EXPECT_EQ(take_pending_window_request(&lifecycle_), std::nullopt);
  // Chosen twice before the front end takes it: still one request.
  choose(kTraySettingsId);
  choose(kTraySettingsId);
  EXPECT_EQ(take_pending_window_request(&lifecycle_), std::optional<std::string>("settings"));
  EXPECT_EQ(take_pending_window_request(&lifecycle_), std::nullopt);
  EXPECT_EQ(take_pending_window_request(nullptr), std::nullopt);
}

TEST_F(TrayMenu, OpenShowsTheWindowAndUnknownIdsChangeNothing) {
  choose(kTrayOpenId);
  EXPECT_EQ(shown_, 1);
  // Ids have to match exactly: an empty id, a shorter one, another letter case and a trailing
  // space are all ignored. The window count stays at the 1 from the Open item.
  for (std::string_view id : {"", "kivo-tray", "KIVO-TRAY-QUIT", "kivo-tray-open "}) choose(id);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(settings_events_, 0);
  EXPECT_EQ(quits_started_, 0);
  EXPECT_FALSE(lifecycle_.pending_settings_request.load());
  EXPECT_FALSE(lifecycle_.quit_requested.load());
}

}  // namespace kivo::app::tray_menu_test
