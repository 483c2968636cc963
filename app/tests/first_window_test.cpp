// The last set-up step: when a launch stays in the tray, the tray menu's lines, the summary line,
// the tray warning, and the start-up record of a tray start.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "app/base/logging/startup_state.h"
#include "app/shell/window_lifecycle/first_window.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/log.h"

namespace kivo::app::first_window_test {

struct LaunchCase {
  const char* name;
  LaunchTrigger trigger;
  bool tray_available;
  std::optional<StartupMode> mode;
  bool in_tray;
};

// Staying in the tray needs three things at once: the autostart trigger, a tray that is available,
// and a mode other than Window. An unset mode counts like Off, so it does not keep an autostart
// out of the tray, while mode Tray cannot put a manual launch there.
TEST(FirstWindowChoice, OnlyAnAutostartWithATrayAndNoWindowModeStaysInTheTray) {
  const LaunchCase cases[] = {
      {"autostart, mode off", LaunchTrigger::kWindowsStartup, true, StartupMode::Off, true},
      {"autostart, mode unset", LaunchTrigger::kWindowsStartup, true, std::nullopt, true},
      {"autostart, mode tray", LaunchTrigger::kWindowsStartup, true, StartupMode::Tray, true},
      {"autostart, mode window", LaunchTrigger::kWindowsStartup, true, StartupMode::Window, false},
      {"autostart, mode tray, no tray", LaunchTrigger::kWindowsStartup, false, StartupMode::Tray, false},
      {"manual, mode tray", LaunchTrigger::kManual, true, StartupMode::Tray, false},
      {"undecided trigger", LaunchTrigger::kUnknown, true, std::nullopt, false},
      {"deep link", LaunchTrigger::kDeepLink, true, StartupMode::Off, false},
  };
  // The cases share this one line, so the streamed name is what tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(starts_in_tray(c.trigger, c.tray_available, c.mode), c.in_tray) << c.name;
}

TEST(TrayMenuLines, DefaultsTogetherOrTheSavedLabelsAsSaved) {
  // Comparing whole vectors pins ids, labels and order together. The separator is a line of its
  // own, with the flag set and no id or label.
  EXPECT_EQ(tray_menu_lines(std::nullopt),
            (std::vector<TrayMenuLine>{{"kivo-tray-open", "Open Kivo", false},
                                       {"kivo-tray-settings", "Settings", false},
                                       {"", "", true},
                                       {"kivo-tray-quit", "Quit Kivo", false}}));
  // Three saved labels give four lines, because the separator still sits before the quit line.
  const auto saved = tray_menu_lines(TrayLabels{"Öffnen", "Einstellungen", "Beenden"});
  // Stops the test on a wrong size, since indexing past the end below would be undefined.
  ASSERT_EQ(saved.size(), 4U);
  EXPECT_EQ(saved[0].label, "Öffnen");
  EXPECT_EQ(saved[1].label, "Einstellungen");
  EXPECT_TRUE(saved[2].separator);
  EXPECT_EQ(saved[3].label, "Beenden");
}

TEST(LaunchSummary, NamesTheTriggerModeTrayAndAudio) {
  // A mode that was never set is printed as "unset" rather than left out, so the fields stay the
  // same in both lines.
  EXPECT_EQ(launch_summary_line(LaunchTrigger::kUnknown, std::nullopt, false, false),
            "[window] Launch trigger=unknown startup_mode=unset tray=false audio_deferred=false");
  EXPECT_EQ(launch_summary_line(LaunchTrigger::kWindowsStartup, StartupMode::Tray, true, true),
            "[window] Launch trigger=windows_startup startup_mode=tray tray=true audio_deferred=true");
}

// The step on a lifecycle of its own, with a tray that is built or fails and a counted window.
class TrayOrWindow : public testing::LogsFolderTest {
 protected:
  // Holds copies only, because the lifecycle and the log stream end with run().
  struct Run {
    bool in_tray = false;
    int windows = 0;
    bool tray_available = false;
    std::string log;
    std::vector<std::string> order;  // "tray" and "window", as they were built
  };

  // The configured mode reaches the step twice, through the lifecycle and as the behavior
  // argument, so both are made from the same object.
  Run run(LaunchTrigger trigger, std::optional<StartupMode> mode, bool tray_builds) {
    WindowBehaviorConfig behavior;
    behavior.startup_mode = mode;
    WindowLifecycle lifecycle(behavior, trigger);
    Run result;
    std::ostringstream log;
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)});
    FirstWindowSeams seams;
    seams.build_tray = [&](const std::vector<TrayMenuLine>&) -> base::Result<void> {
      // Noted before the outcome is decided, so a tray that fails to build still appears in the
      // order.
      result.order.push_back("tray");
      if (tray_builds) return {};
      return base::fail("no StatusNotifier host or XEmbed tray is running");
    };
    seams.open_window = [&] {
      ++result.windows;
      result.order.push_back("window");
    };
    result.in_tray = start_in_tray_or_window(lifecycle, behavior, trigger, false, seams);
    // The sink refers to the local stream, so it must be taken out before run() returns; later log
    // lines would otherwise write to a destroyed object.
    base::set_log_sinks({});
    // Read from the lifecycle rather than from tray_builds, so it shows what the step itself
    // stored.
    result.tray_available = lifecycle.tray_available.load();
    result.log = log.str();
    return result;
  }
};

TEST_F(TrayOrWindow, AutostartIntoTheTrayRecordsTrayReadyAndBuildsNoWindow) {
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const auto logs = logs_;
  EXPECT_EQ(testing::run_in_child([&] {
              // The clock and folder are set before the record begins, and the clock outlives the
              // child's work because it is declared outside the lambda.
              configure_startup_records({&clock, logs});
              begin_startup_state();
              const Run result = run(LaunchTrigger::kWindowsStartup, std::nullopt, true);
              EXPECT_TRUE(result.in_tray);
              EXPECT_EQ(result.windows, 0);
              EXPECT_TRUE(result.tray_available);
            }),
            0);
  const auto record = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
  // A record that does not parse ends the test here, before it is dereferenced.
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->outcome, StartupOutcome::kTrayReady);
  EXPECT_EQ(record->stage, "tray_ready");
}

TEST_F(TrayOrWindow, WithoutATrayTheWarningIsLoggedAndTheWindowBuilt) {
  const Run result = run(LaunchTrigger::kWindowsStartup, StartupMode::Tray, false);
  EXPECT_FALSE(result.in_tray);
  EXPECT_EQ(result.windows, 1);
  EXPECT_FALSE(result.tray_available);
  // The text after the colon comes from the build_tray callback's error, so this also proves that
  // the reason is carried into the warning.
  EXPECT_NE(result.log.find("[tray] Tray icon unavailable; Kivo will keep its window visible: no StatusNotifier host"),
            std::string::npos)
      << result.log;
  EXPECT_NE(result.log.find("tray=false"), std::string::npos) << result.log;
}

TEST_F(TrayOrWindow, OtherLaunchesBuildTheWindowWithTheTray) {
  // Each mode is spelled as an optional so that the pairs have one type; a bare nullopt would give
  // the third pair another type and the list would not compile.
  for (const auto& [trigger, mode] : {std::pair{LaunchTrigger::kWindowsStartup, std::optional(StartupMode::Window)},
                                      std::pair{LaunchTrigger::kManual, std::optional(StartupMode::Tray)},
                                      std::pair{LaunchTrigger::kUnknown, std::optional<StartupMode>()}}) {
    const Run result = run(trigger, mode, true);
    EXPECT_FALSE(result.in_tray) << serialized(trigger);
    EXPECT_EQ(result.windows, 1) << serialized(trigger);
    EXPECT_TRUE(result.tray_available);
  }
}

// The window of a launch that shows it whatever the tray does opens first, so its page loads while
// the tray is built; an autostart that may stay in the tray asks the tray first (its tray start is
// the case above).
TEST_F(TrayOrWindow, WindowComesBeforeTheTrayUnlessTheLaunchMayStayInTheTray) {
  struct Case {
    const char* name;
    LaunchTrigger trigger;
    std::optional<StartupMode> mode;
    bool tray_builds;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"manual", LaunchTrigger::kManual, std::nullopt, true, {"window", "tray"}},
      {"manual, no tray", LaunchTrigger::kManual, StartupMode::Tray, false, {"window", "tray"}},
      {"autostart, mode window", LaunchTrigger::kWindowsStartup, StartupMode::Window, true, {"window", "tray"}},
      {"autostart, no tray", LaunchTrigger::kWindowsStartup, StartupMode::Tray, false, {"tray", "window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run result = run(c.trigger, c.mode, c.tray_builds);
    EXPECT_EQ(result.order, c.order);
    // Holds for window-first launches too: the tray is still tried after the window, and its
    // result is stored.
    EXPECT_EQ(result.tray_available, c.tray_builds);
    // The summary carries the tray's real outcome even when the window opened first, so it has to
    // be logged after the tray attempt.
    EXPECT_NE(result.log.find(c.tray_builds ? "tray=true" : "tray=false"), std::string::npos) << result.log;
  }
}

// Starts from a config that is due and changes one thing at a time: the trigger, then the answer.
// The last check uses a default config, which has no eligible time set and so is not due even on a
// manual launch.
TEST(PromptDueAtLaunch, OnlyForAnEligibleUnansweredManualLaunch) {
  WindowBehaviorConfig eligible;
  eligible.startup_prompt.eligible_since_unix = 1'700'000'000;
  EXPECT_TRUE(prompt_due_at_launch(eligible, LaunchTrigger::kManual));
  EXPECT_FALSE(prompt_due_at_launch(eligible, LaunchTrigger::kWindowsStartup));
  auto answered = eligible;
  answered.startup_prompt.outcome = StartupPromptOutcome::Saved;
  EXPECT_FALSE(prompt_due_at_launch(answered, LaunchTrigger::kManual));
  EXPECT_FALSE(prompt_due_at_launch(WindowBehaviorConfig{}, LaunchTrigger::kManual));
}

}  // namespace kivo::app::first_window_test
