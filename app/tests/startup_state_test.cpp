/*
 * Checks the start-up record at three levels: the JSON text that is parsed and written, the
 * milestone names, and the live record that a launch changes as it passes its stages. The text and
 * name tests run directly in the test process. Tests of the live record go through in_child, which
 * sets the clock and folder, and call begin_startup_state before they expect a stage to be
 * accepted. They compare return values with what on_disk reads back, so memory and file are both
 * covered.
 */
#include "app/base/logging/startup_state.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"
#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/clock.h"

namespace kivo::app::startup_state_test {
namespace {

using namespace std::chrono_literals;

// A record without the optional keys. The cases below edit it by searching for fragments, so its
// first ":1," must stay the start time and its last value must stay the outcome.
constexpr const char* kMinimal =
    R"({"schemaVersion":3,"launchId":"id","appVersion":"1.4.0","stage":"ui_ready",)"
    R"("startedAtUnixMilliseconds":1,"updatedAtUnixMilliseconds":2,"stageElapsedMilliseconds":{"ui_ready":1},)"
    R"("outcome":"ui_ready"})";

TEST(StartupStateFile, ParseIsStrict) {
  const std::string minimal = kMinimal;
  const std::string body = minimal.substr(0, minimal.size() - 1);
  // The body lacks the closing brace, so a case can append a key and close the object again. The
  // unknown outcome case searches for "ui_ready" together with the brace, which only the outcome
  // has, and replaces 10 characters, leaving the brace in place.
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"minimal", minimal, true},
      {"white space around", " \n" + minimal + "\t", true},
      {"null error code", body + R"(,"errorCode":null})", true},
      {"extra key", body + R"(,"extra":1})", false},
      {"unknown outcome", std::string(minimal).replace(minimal.find(R"("ui_ready"})"), 10, R"("crashed")"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + minimal, false},
      {"repeated key", body + R"(,"stage":"ui_ready"})", false},
      {"missing outcome", body.substr(0, body.find(R"(,"outcome")")) + "}", false},
      {"capitalised mode", body + R"(,"uiRenderingMode":"Software"})", false},
      {"negative time", std::string(minimal).replace(minimal.find(":1,"), 3, ":-1,"), false},
      {"trailing text", minimal + "x", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_startup_state(c.text).has_value(), c.parses) << c.text;
  }
  auto record = parse_startup_state(minimal);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->software_rendering);
  EXPECT_FALSE(record->safe_mode);
  EXPECT_FALSE(record->error_code);
}

TEST(StartupStateFile, WritesOptionalKeysOnlyWhenSetAndRoundTrips) {
  StartupStateRecord record;
  record.launch_id = "id";
  record.app_version = "1.4.0";
  record.stage = "frontend_module_loaded";
  // Entered in launch order, but the expected text has them sorted by name, so
  // frontend_module_loaded with 7 comes first.
  record.stage_elapsed_ms = {{"primary_instance_confirmed", 0}, {"frontend_module_loaded", 7}};
  EXPECT_EQ(write_startup_state(record),
            R"({"schemaVersion":3,"launchId":"id","appVersion":"1.4.0","stage":"frontend_module_loaded",)"
            R"("startedAtUnixMilliseconds":0,"updatedAtUnixMilliseconds":0,"stageElapsedMilliseconds":)"
            R"({"frontend_module_loaded":7,"primary_instance_confirmed":0},"outcome":"in_progress",)"
            R"("uiRenderingMode":"hardware","recoveryAttempted":false,"recoverySucceeded":false})");
  record.safe_mode = true;
  record.error_code = "window_create_failed";
  record.software_rendering = true;
  record.outcome = StartupOutcome::kTrayReady;
  // Whole records are compared, so a field lost by the writer or the parser shows up once it
  // differs from its default.
  EXPECT_EQ(parse_startup_state(write_startup_state(record)), record);
}

TEST(StartupMilestones, OnlyTheKnownNamesExactly) {
  EXPECT_TRUE(parse_startup_milestone("ui_ready"));
  EXPECT_TRUE(parse_startup_milestone(kStageAppRunFailed));
  EXPECT_FALSE(parse_startup_milestone("UI_READY"));
  EXPECT_FALSE(parse_startup_milestone("ui_ready "));
  EXPECT_FALSE(parse_startup_milestone(""));
}

class StartupStateTest : public testing::LogsFolderTest {
 protected:
  // Runs `body` in a child whose records use `clock_` and the test's folder.
  template <class Body>
  void in_child(Body&& body) {
    // The records are process-wide, so each body gets a child of its own, and a result other than
    // 0 fails the test. No launch is started here, which lets a body check the state before one.
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({&clock_, logs_});
                body();
              }),
              0);
  }
  // A record that does not parse fails the test but still returns a default one, so the caller's
  // comparisons go on without reading an empty result.
  StartupStateRecord on_disk() {
    auto record = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
    EXPECT_TRUE(record) << record.error();
    return record.value_or(StartupStateRecord{});
  }

  base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(StartupStateTest, NothingHappensBeforeTheLaunchStart) {
  in_child([] {
    EXPECT_FALSE(record_startup_stage("ui_ready"));
    EXPECT_FALSE(is_ui_ready());
    EXPECT_EQ(startup_progress_level(), 0);
    // Across these two calls the level goes from 0 to 5 although no launch was started, and
    // neither call may create the record file.
    record_quick_exit();
    set_main_window_failed();
    EXPECT_EQ(startup_progress_level(), 5);
  });
  EXPECT_FALSE(std::filesystem::exists(logs_ / "startup-state.json"));
}

TEST_F(StartupStateTest, LaunchStartWritesTheFirstRecord) {
  in_child([this] {
    begin_startup_state();
    const auto record = on_disk();
    EXPECT_EQ(record.outcome, StartupOutcome::kInProgress);
    EXPECT_EQ(record.stage, "primary_instance_confirmed");
    EXPECT_EQ(record.stage_elapsed_ms, (std::map<std::string, std::uint64_t>{{"primary_instance_confirmed", 0}}));
    EXPECT_EQ(record.started_at_unix_ms, 1'700'000'000'000u);
    EXPECT_EQ(record.updated_at_unix_ms, record.started_at_unix_ms);
    EXPECT_EQ(record.launch_id, launch_id());
    // The stage that opens the record does not count as a change.
    EXPECT_EQ(stage_change_count(), 0u);
    const std::string text = testing::file_text(logs_ / "startup-state.json");
    // Looks at the raw text because an absent key and a default value look the same once parsed.
    EXPECT_EQ(text.find("safeMode"), std::string::npos);
    EXPECT_EQ(text.find("errorCode"), std::string::npos);
    EXPECT_NE(testing::file_text(logs_ / "startup-diagnostic.txt").find("] primary instance confirmed\n"),
              std::string::npos);
  });
}

TEST_F(StartupStateTest, StagesAreRecordedOnceWithCappedElapsedTimes) {
  in_child([this] {
    begin_startup_state();
    EXPECT_FALSE(record_startup_stage("not_a_stage"));
    clock_.advance(250ms);
    EXPECT_TRUE(record_startup_stage("webview_page_load_started"));
    // The wall clock jumps back 100,000,000 seconds, to before the launch. The elapsed time is
    // then recorded as 0 instead of wrapping round as an unsigned number.
    clock_.set_wall(base::Clock::WallTime(std::chrono::seconds(1'600'000'000)));
    EXPECT_TRUE(record_startup_stage("frontend_bootstrap_started"));
    // 15 minutes are 900,000 ms, which is cut to the cap of 600,000.
    clock_.set_wall(base::Clock::WallTime(std::chrono::seconds(1'700'000'000) + 15min));
    EXPECT_TRUE(record_startup_stage("frontend_module_loaded"));
    EXPECT_FALSE(record_startup_stage("frontend_module_loaded"));
    auto record = on_disk();
    EXPECT_EQ(record.stage_elapsed_ms["webview_page_load_started"], 250u);
    EXPECT_EQ(record.stage_elapsed_ms["frontend_bootstrap_started"], 0u);
    EXPECT_EQ(record.stage_elapsed_ms["frontend_module_loaded"], 600'000u);
    EXPECT_EQ(record.stage, "frontend_module_loaded");
    EXPECT_EQ(stage_change_count(), 3u);

    EXPECT_TRUE(record_startup_stage("ui_ready"));
    EXPECT_FALSE(record_startup_stage("ui_ready"));
    EXPECT_TRUE(is_ui_ready());
    EXPECT_EQ(on_disk().outcome, StartupOutcome::kUiReady);
    // Once ui_ready is recorded the outcome is final: a new stage is refused and a quick exit does
    // not replace it.
    EXPECT_FALSE(record_startup_stage("shell_visible"));
    record_quick_exit();
    EXPECT_EQ(on_disk().outcome, StartupOutcome::kUiReady);
    EXPECT_EQ(stage_change_count(), 4u);
    EXPECT_FALSE(std::filesystem::exists(logs_ / "startup-state.json.tmp"));
  });
}

TEST_F(StartupStateTest, TrayReadyEndsStageRecording) {
  in_child([this] {
    begin_startup_state();
    EXPECT_TRUE(record_startup_stage("tray_ready"));
    // The outcome is set on the live record and then saved. ui_ready is refused afterwards because
    // the start is no longer in progress.
    with_startup_state([](StartupStateRecord& record) {
      record.outcome = StartupOutcome::kTrayReady;
      save_startup_state(record);
    });
    EXPECT_FALSE(record_startup_stage("ui_ready"));
    EXPECT_EQ(on_disk().outcome, StartupOutcome::kTrayReady);
    EXPECT_FALSE(is_ui_ready());
  });
}

TEST_F(StartupStateTest, ProgressLevels) {
  // The level comes from the furthest stage recorded, not the latest: frontend_module_failed
  // followed by webview_page_load_started stays at 3 and does not drop to 1. The opening stage
  // alone gives 0.
  const struct {
    std::vector<const char*> stages;
    int level;
  } cases[] = {
      {{}, 0},
      {{"webview_page_load_started"}, 1},
      {{"webview_page_load_started", "frontend_bootstrap_started"}, 2},
      {{"frontend_module_failed", "webview_page_load_started"}, 3},
      {{"frontend_module_loaded", "frontend_render_failed"}, 3},
      {{"frontend_module_failed", "react_committed"}, 4},
      {{"tray_ready"}, 5},
      {{"ui_ready"}, 5},
  };
  for (const auto& c : cases) {
    in_child([&c] {
      begin_startup_state();
      for (const char* stage : c.stages) record_startup_stage(stage);
      EXPECT_EQ(startup_progress_level(), c.level) << (c.stages.empty() ? "none" : c.stages.back());
    });
  }
}

TEST_F(StartupStateTest, QuickExitEndsAStartInProgressAndLogsIt) {
  in_child([this] {
    begin_startup_state();
    clock_.advance(40ms);
    record_quick_exit();
    const auto record = on_disk();
    EXPECT_EQ(record.outcome, StartupOutcome::kQuickExit);
    // Quick exit stamps the update time, so it lies 40 ms after the start, as far as the clock was
    // moved.
    EXPECT_EQ(record.updated_at_unix_ms, record.started_at_unix_ms + 40);
    EXPECT_NE(testing::file_text(logs_ / "startup-diagnostic.txt").find("] quick_exit\n"), std::string::npos);
    EXPECT_FALSE(record_startup_stage("ui_ready"));
    EXPECT_EQ(startup_progress_level(), 5);
  });
}

TEST_F(StartupStateTest, RecordTooLongOrFolderUnwritableLeavesTheFileAsItWas) {
  in_child([this] {
    begin_startup_state();
    const std::string before = testing::file_text(logs_ / "startup-state.json");
    with_startup_state([](StartupStateRecord& record) {
      // The error code alone fills the size limit, so with the JSON around it the record is too
      // long and the save leaves the old text in place.
      record.error_code = std::string(kStartupStateMaxBytes, 'x');
      save_startup_state(record);
    });
    EXPECT_EQ(testing::file_text(logs_ / "startup-state.json"), before);
    configure_startup_records({&clock_, std::nullopt});
    EXPECT_TRUE(record_startup_stage("audio_ready"));  // memory still changes
    EXPECT_EQ(testing::file_text(logs_ / "startup-state.json"), before);
  });
}

TEST_F(StartupStateTest, SafeModeAndRecoveryShowInTheFirstRecord) {
  in_child([this] {
    ::setenv("KIVO_WEBVIEW2_SOFTWARE_RENDERING", "watchdog", 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The rendering decision has to come before the launch starts, because the first record
    // already carries these flags.
    decide_ui_rendering(SafeModeReason::kAutomatic, {});
    begin_startup_state();
    const auto record = on_disk();
    EXPECT_TRUE(record.safe_mode);
    EXPECT_TRUE(record.software_rendering);
    EXPECT_TRUE(record.recovery_attempted);
  });
}

}  // namespace
}  // namespace kivo::app::startup_state_test
