/*
 * Pins down how past launches are read, merged and saved. Tables of text and lists drive the
 * parsing and summary functions directly, with input mostly produced by the program's own writers.
 * The folder-based tests put the previous launch's state file, and in one case a history, on disk,
 * then let a child process configure the records folder and run the start-up calls. That
 * configuration has to come first, because the calls find their files through it.
 */
#include "app/base/logging/launch_history.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/startup_state.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::launch_history_test {
namespace {

// The defaults form an entry the parser accepts, so a case that changes only the id or the outcome
// fails or passes because of that field.
LaunchSummary summary(std::string id, std::string outcome = "in_progress") {
  LaunchSummary s;
  s.launch_id = std::move(id);
  s.app_version = "1.4.0";
  s.stage = "primary_instance_confirmed";
  s.outcome = std::move(outcome);
  s.ui_rendering_mode = "hardware";
  return s;
}

std::string history_of(const std::vector<LaunchSummary>& launches) {
  return write_startup_history(StartupHistory{1, launches});
}

TEST(StartupHistoryFile, LoadRules) {
  const std::string two = history_of({summary("a"), summary("b")});
  std::string no_mode = two;
  // rfind hits the last occurrence, so only launch "b" loses the field; 29 is the length of the
  // key, its value and the comma. If the writer moved the key, rfind could return npos and erase
  // would throw instead of leaving the text unchanged.
  no_mode.erase(no_mode.rfind(R"("uiRenderingMode":"hardware",)"), 29);
  std::vector<LaunchSummary> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(summary("id" + std::to_string(i)));
  // Two kinds of damage are told apart. A missing required field, a repeated key or broken JSON
  // empties the whole list, even where launch "a" is intact. A bad id (65 characters, or empty)
  // costs only its own entry. Lists run from oldest to newest, so trimming seven to five drops id0
  // and id1.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"two", two, {"a", "b"}},
      {"byte-order mark", "\xEF\xBB\xBF" + two, {"a", "b"}},
      {"second lacks uiRenderingMode", no_mode, {}},
      {"seven keep the newest five", history_of(seven), {"id2", "id3", "id4", "id5", "id6"}},
      {"bad and empty ids removed", history_of({summary(std::string(65, 'x')), summary(""), summary("ok")}), {"ok"}},
      {"unknown key kept", R"({"launches":[{"launchId":"k","appVersion":"1","stage":"s","outcome":"o",)"
                           R"("elapsedMilliseconds":1,"uiRenderingMode":"x","extra":[1]}],"more":true})",
       {"k"}},
      {"repeated key", R"({"launches":[],"launches":[]})", {}},
      {"not json", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& s : parse_startup_history(c.text).launches) ids.push_back(s.launch_id);
    EXPECT_EQ(ids, c.ids);
  }
  // Index 5 is the "unknown key kept" text and must follow that row if the table is reordered. Its
  // launch has neither a reported flag nor an end time, which shows that both are optional on
  // reading.
  const auto defaults = parse_startup_history(cases[5].text).launches.at(0);
  EXPECT_FALSE(defaults.reported);
  EXPECT_EQ(defaults.ended_at_unix_ms, 0u);
}

TEST(StartupHistoryFile, OversizedFileLoadsEmpty) {
  const auto file = std::filesystem::temp_directory_path() / ("kivo-history-" + base::uuid_v4() + ".json");
  std::string text = history_of({summary("a")});
  // JSON allows trailing spaces, so size is the only reason to refuse this text. 16385 bytes is
  // one over the limit; cutting one space below gives 16384, which still loads.
  text.resize(16385, ' ');
  testing::write_text(file, text);
  EXPECT_TRUE(load_startup_history(file).launches.empty());
  text.resize(16384);
  testing::write_text(file, text);
  EXPECT_EQ(load_startup_history(file).launches.size(), 1u);
  std::filesystem::remove(file);
}

TEST(LaunchSummaries, ErrorCodeIsKeptOnlyWhenShortAndPrintable) {
  const struct {
    std::string code;
    bool kept;
  } cases[] = {{std::string(48, '!'), true}, {std::string(49, 'a'), false}, {"has space", false},
               {"hresult_0x80070005", true}};
  for (const auto& c : cases) {
    StartupStateRecord record;
    record.error_code = c.code;
    // The elapsed time is capped: 700,000 - 10 = 699,990 ms comes out as 600,000. The end time is
    // the update time itself, with no cap.
    record.started_at_unix_ms = 10;
    record.updated_at_unix_ms = 700'000;
    const auto s = launch_summary_from_state(record);
    EXPECT_EQ(s.error_code.has_value(), c.kept) << c.code;
    EXPECT_EQ(s.elapsed_ms, 600'000u);
    EXPECT_EQ(s.ended_at_unix_ms, 700'000u);
  }
}

TEST(LaunchSummaries, UpsertKeepsReportedAndConsecutiveFailuresCountFromTheEnd) {
  auto reported = summary("a");
  reported.reported = true;
  std::vector<LaunchSummary> launches = {reported};
  // The new summary has the same id and no reported flag. It replaces the outcome in place, but
  // the flag set earlier stays, so a launch once reported is not offered as new.
  upsert_launch_summary(launches, summary("a", "quick_exit"));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].reported);
  EXPECT_EQ(launches[0].outcome, "quick_exit");

  // Counting goes backwards from the newest launch and stops at the first outcome that is not
  // exactly "in_progress". In the first row that gives 2, with "ui_ready" ending the run; a
  // capital letter is enough to stop it.
  const struct {
    std::vector<const char*> outcomes;
    std::size_t failed;
  } cases[] = {{{"ui_ready", "in_progress", "in_progress"}, 2},
               {{"in_progress", "quick_exit"}, 0},
               {{}, 0},
               {{"in_progress", "in_progress", "in_progress"}, 3},
               {{"In_progress"}, 0}};
  for (const auto& c : cases) {
    std::vector<LaunchSummary> list;
    for (const char* outcome : c.outcomes) list.push_back(summary("x", outcome));
    EXPECT_EQ(consecutive_failed_starts(list), c.failed);
  }
}

class PreviousLaunchTest : public testing::LogsFolderTest {
 protected:
  void write_state(const std::string& text) { testing::write_text(logs_ / "startup-state.json", text); }
  std::string state(std::uint32_t schema, const std::string& version, const std::string& stage) {
    StartupStateRecord record;
    record.schema_version = schema;
    record.launch_id = "previous";
    record.app_version = version;
    record.stage = stage;
    return write_startup_state(record);
  }
};

TEST_F(PreviousLaunchTest, OnlyAValidForeignRecordIsMerged) {
  const struct {
    const char* name;
    std::uint32_t schema;
    const char* version;
    const char* stage;
    bool merged;
  } cases[] = {{"schema 3", 3, "1.4.0", "ui_ready", true},
               {"schema 2", 2, "1.4.0-beta+1", "ui_ready", true},
               {"schema 1", 1, "1.4.0", "ui_ready", false},
               {"version with a space", 3, "1.4 0", "ui_ready", false},
               {"unknown stage", 3, "1.4.0", "somewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the history saved by the previous case too; otherwise its "previous" entry would
    // still be there when a refused record is expected to give 0.
    std::filesystem::remove_all(root_);
    write_state(state(c.schema, c.version, c.stage));
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({nullptr, logs_});
                // Loading is checked before recording: once record_previous_launch() has saved the
                // entry, a load would find it in the history file and say nothing about merging
                // the state file.
                EXPECT_EQ(load_launch_history().launches.size(), c.merged ? 1u : 0u);
                EXPECT_EQ(record_previous_launch().size(), c.merged ? 1u : 0u);
                EXPECT_EQ(load_startup_history(logs_ / "startup-history.json").launches.size(), c.merged ? 1u : 0u);
              }),
              0);
  }
}

TEST_F(PreviousLaunchTest, LaunchStartMovesThePreviousLaunchAndKeepsReported) {
  auto old = summary("previous");
  old.reported = true;
  testing::write_text(logs_ / "startup-history.json", history_of({old}));
  write_state(state(3, "1.4.0", "frontend_module_loaded"));
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              begin_startup_state();
              const auto history = load_launch_history();
              // One entry proves two things: the history and the state file, both with id
              // "previous", were joined, and the record begun just above was left out. The stage
              // comes from the state file, the reported flag from the history.
              ASSERT_EQ(history.launches.size(), 1u);  // the running launch's record is skipped
              EXPECT_EQ(history.launches[0].stage, "frontend_module_loaded");
              EXPECT_TRUE(history.launches[0].reported);
              EXPECT_FALSE(std::filesystem::exists(logs_ / "startup-history.json.tmp"));
            }),
            0);
}

TEST_F(PreviousLaunchTest, NoFolderMeansNothingSaved) {
  EXPECT_EQ(testing::run_in_child([] {
              configure_startup_records({nullptr, std::nullopt});
              EXPECT_TRUE(record_previous_launch().empty());
              EXPECT_TRUE(load_launch_history().launches.empty());
            }),
            0);
}

}  // namespace
}  // namespace kivo::app::launch_history_test
