// Closing, minimising and page loads of the main window: the close decision over every flag that
// changes it, the minimise rule, and the page-load stages recorded once per launch.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "app/base/logging/startup_state.h"
#include "app/shell/window_lifecycle/main_window_events.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::main_window_events_test {

using platform::shell::PageLoad;
using platform::shell::PageLoadPhase;

constexpr StartupRegistrationStatus kMissing{.supported = true, .registered = false};
constexpr StartupRegistrationStatus kRegistered{.supported = true, .registered = true};
constexpr StartupRegistrationStatus kUnsupported{.supported = false, .registered = false};

enum class Registration { kMissing, kRegistered, kUnsupported, kUnreadable };

struct CloseCase {
  const char* name;
  CloseAction close_action;
  bool tray_available;
  bool quit_requested;
  bool armed;
  bool handled;
  LaunchTrigger trigger;
  std::optional<StartupMode> mode;
  std::optional<StartupPromptOutcome> outcome;
  Registration registration;
  CloseChoice expected;
};

class CloseDecision : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDecision, FollowsTheFirstRuleThatApplies) {
  const CloseCase& c = GetParam();
  CloseFacts facts;
  facts.behavior.close_action = c.close_action;
  facts.behavior.startup_mode = c.mode;
  facts.behavior.startup_prompt.outcome = c.outcome;
  facts.tray_available = c.tray_available;
  facts.quit_requested = c.quit_requested;
  facts.startup_prompt_armed = c.armed;
  facts.close_prompt_handled = c.handled;
  facts.launch_trigger = c.trigger;
  int reads = 0;
  const auto read = [&]() -> std::expected<StartupRegistrationStatus, std::string> {
    ++reads;
    switch (c.registration) {
      case Registration::kMissing: return kMissing;
      case Registration::kRegistered: return kRegistered;
      case Registration::kUnsupported: return kUnsupported;
      case Registration::kUnreadable: return std::unexpected("unreadable");
    }
    return kMissing;
  };
  EXPECT_EQ(decide_close(facts, read), c.expected);
  // The entry is read only for an armed prompt with nothing saved and no quit under way.
  const bool reads_entry = !c.quit_requested && c.armed && !c.mode && !c.outcome;
  EXPECT_EQ(reads, reads_entry ? 1 : 0);
}

constexpr auto kQuit = CloseAction::Quit;
constexpr auto kTray = CloseAction::Tray;
constexpr auto kManual = LaunchTrigger::kManual;
constexpr auto kAutostart = LaunchTrigger::kWindowsStartup;
constexpr auto kAsk = CloseChoice::kAsk;
constexpr auto kHide = CloseChoice::kHide;
constexpr auto kClose = CloseChoice::kClose;
constexpr auto kNoMode = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseDecision,
    ::testing::Values(
        // name, close action, tray, quit, armed, handled, trigger, mode, outcome, registration, expected
        CloseCase{"DefaultSettingsClose", kQuit, true, false, false, false, kManual, kNoMode, std::nullopt,
                  Registration::kMissing, kClose},
        CloseCase{"TrayActionHides", kTray, true, false, false, false, kManual, kNoMode, std::nullopt,
                  Registration::kMissing, kHide},
        CloseCase{"TrayActionWithoutTrayCloses", kTray, false, false, false, false, kManual, kNoMode,
                  std::nullopt, Registration::kMissing, kClose},
        CloseCase{"QuitUnderWayAlwaysCloses", kTray, true, true, true, false, kManual, kNoMode, std::nullopt,
                  Registration::kMissing, kClose},
        CloseCase{"ArmedPromptAsks", kTray, true, false, true, false, kManual, kNoMode, std::nullopt,
                  Registration::kMissing, kAsk},
        CloseCase{"SecondCloseAfterAskingTakesTheAction", kTray, true, false, true, true, kManual, kNoMode,
                  std::nullopt, Registration::kMissing, kHide},
        CloseCase{"AutostartedLaunchNeverAsks", kQuit, true, false, true, false, kAutostart, kNoMode, std::nullopt,
                  Registration::kMissing, kClose},
        CloseCase{"ExistingEntryNeverAsks", kQuit, true, false, true, false, kManual, kNoMode, std::nullopt,
                  Registration::kRegistered, kClose},
        CloseCase{"UnreadableEntryNeverAsks", kTray, true, false, true, false, kManual, kNoMode, std::nullopt,
                  Registration::kUnreadable, kHide},
        CloseCase{"UnsupportedEntryNeverAsks", kQuit, true, false, true, false, kManual, kNoMode, std::nullopt,
                  Registration::kUnsupported, kClose},
        CloseCase{"UnarmedPromptNeverAsks", kQuit, true, false, false, false, kManual, kNoMode, std::nullopt,
                  Registration::kMissing, kClose},
        CloseCase{"SavedModeNeverAsks", kQuit, true, false, true, false, kManual, StartupMode::Off, std::nullopt,
                  Registration::kMissing, kClose},
        CloseCase{"AnsweredPromptNeverAsks", kTray, true, false, true, false, kManual, kNoMode,
                  StartupPromptOutcome::Dismissed, Registration::kMissing, kHide}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

struct MinimizeCase {
  const char* name;
  bool tray_available;
  MinimizeAction action;
  std::optional<bool> minimized;
  std::optional<bool> visible;
  bool hides;
};

TEST(MinimizeToTray, HidesOnlyAVisibleMinimisedWindowWithATray) {
  const MinimizeCase cases[] = {
      {"taskbar action stays on the taskbar", true, MinimizeAction::Taskbar, true, true, false},
      {"tray action with a tray hides", true, MinimizeAction::Tray, true, true, true},
      {"no tray icon", false, MinimizeAction::Tray, true, true, false},
      {"already hidden: no second hide", true, MinimizeAction::Tray, true, false, false},
      {"restored, not minimised", true, MinimizeAction::Tray, false, true, false},
      {"minimised question failed", true, MinimizeAction::Tray, std::nullopt, true, false},
      {"visible question failed", true, MinimizeAction::Tray, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimize_hides(c.tray_available, c.action, c.minimized, c.visible), c.hides) << c.name;
  }
}

class PageLoadStages : public testing::LogsFolderTest {};

TEST_F(PageLoadStages, APageThatLoadsTwiceRecordsEachStageOnce) {
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const auto logs = logs_;
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({&clock, logs});
              begin_startup_state();
              for (int load = 0; load < 2; ++load) {
                record_page_load({"main", "kivo://localhost/index.html", PageLoadPhase::kStarted});
                record_page_load({"main", "kivo://localhost/index.html", PageLoadPhase::kFinished});
              }
              // Another web view's loads are not the start's.
              record_page_load({"recovery", "about:blank", PageLoadPhase::kStarted});
            }),
            0);
  const auto record = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(record->stage_elapsed_ms.contains("webview_page_load_started"));
  EXPECT_TRUE(record->stage_elapsed_ms.contains("webview_page_load_finished"));
  EXPECT_EQ(record->stage, "webview_page_load_finished");
  const std::string diagnostic = testing::file_text(logs_ / "startup-diagnostic.txt");
  const auto count = [&](std::string_view text) {
    std::size_t found = 0;
    for (auto at = diagnostic.find(text); at != std::string::npos; at = diagnostic.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("webview page load started"), 1U);
  EXPECT_EQ(count("webview page load finished"), 1U);
}

}  // namespace kivo::app::main_window_events_test
