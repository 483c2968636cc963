/*
 * Checks the start-up diagnostic from the time stamp, through the twelve-line block, to the file
 * that the blocks are appended to. The formatting tests pass in fixed times and need no setup of
 * the records. The append test first hands a manual clock and a folder to
 * configure_startup_records, since append_startup_diagnostic takes neither as an argument. That
 * setup is process-wide, so the test resets it at the end.
 */
#include "app/base/logging/startup_diagnostic.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/clock.h"

namespace kivo::app::startup_diagnostic_test {
namespace {

// Text after the last line feed is not returned but fails the check: "a\nb" gives only "a", with
// from at 2 and the size at 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  EXPECT_EQ(from, text.size()) << "text ends with a line feed";
  return lines;
}

class StartupDiagnosticTest : public testing::LogsFolderTest {
 protected:
  // The stamps are in local time, so the expected hours hold only in UTC. tzset makes the C
  // library take up the changed variable.
  void SetUp() override {
    LogsFolderTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(StartupDiagnosticTest, LocalTimeHasThreeDigitsOfMilliseconds) {
  using namespace std::chrono;
  // The 5 ms case shows the padding with zeros to ".005"; 999 ms must not round up to the next
  // second.
  const struct {
    milliseconds since_epoch;
    const char* want;
  } cases[] = {{seconds(1'700'000'000) + milliseconds(5), "2023-11-14 22:13:20.005"},
               {seconds(1'700'000'000) + milliseconds(999), "2023-11-14 22:13:20.999"},
               {milliseconds(0), "1970-01-01 00:00:00.000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_local_time(base::Clock::WallTime(c.since_epoch)), c.want);
  }
}

TEST_F(StartupDiagnosticTest, BlockIsTwelveLinesWithDefaultsBeforeTheModeIsSet) {
  const auto lines = lines_of(startup_diagnostic_block(5, base::Clock::WallTime(std::chrono::milliseconds(5))));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "[1970-01-01 00:00:00.005] primary instance confirmed");
  EXPECT_EQ(lines[1], "  version: 1.4.0");
  EXPECT_EQ(lines[2], "  os: linux");
  EXPECT_TRUE(lines[3].starts_with("  arch: ")) << lines[3];
  EXPECT_EQ(lines[4], "  ui.rendering_mode: Hardware");
  EXPECT_EQ(lines[5], "  ui.automatic_recovery: false");
  // The processor's features differ between machines, so only the order of the names and a value
  // of "true" or "false" can be checked.
  const char* prefixes[] = {"  cpu.avx: ", "  cpu.avx2: ", "  cpu.bmi2: ",
                            "  cpu.fma: ", "  cpu.sse4.1: ", "  cpu.sse4.2: "};
  for (int i = 0; i < 6; ++i) {
    const std::string& line = lines[6 + i];
    EXPECT_TRUE(line == std::string(prefixes[i]) + "true" || line == std::string(prefixes[i]) + "false") << line;
  }
}

TEST_F(StartupDiagnosticTest, TextsOfTheFixedStages) {
  const struct {
    int index;
    const char* text;
  } cases[] = {{0, "process started"}, {13, "webview page load started"}, {15, "frontend_bootstrap_started"},
               {24, "ui_ready"},       {33, "quick_exit"},                {35, "frontend render failed"},
               {40, "webview reloaded after renderer failure"}};
  for (const auto& c : cases) EXPECT_EQ(startup_diagnostic_text(c.index), c.text);
}

TEST_F(StartupDiagnosticTest, AppendsWholeBlocksAndCreatesTheFolder) {
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(60)));
  configure_startup_records({&clock, logs_});
  append_startup_diagnostic(StartupDiagnosticStage::kProcessStarted);
  clock.advance(std::chrono::milliseconds(5));
  append_startup_diagnostic(StartupDiagnosticStage::kQuickExit);
  const auto lines = lines_of(testing::file_text(logs_ / "startup-diagnostic.txt"));
  // Two blocks of twelve lines: the second starts at index 12 and carries the 5 ms by which the
  // clock moved, so the first block was kept.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "[1970-01-01 00:01:00.000] process started");
  EXPECT_EQ(lines[12], "[1970-01-01 00:01:00.005] quick_exit");

  configure_startup_records({&clock, std::nullopt});
  EXPECT_FALSE(startup_diagnostic_path());
  append_startup_diagnostic(StartupDiagnosticStage::kProcessStarted);  // nothing to write to
  // The setup holds a pointer to the local clock, so it has to be replaced before the clock goes
  // out of scope.
  configure_startup_records({});
}

}  // namespace
}  // namespace kivo::app::startup_diagnostic_test
