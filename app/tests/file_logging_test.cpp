// The file log: the start-up size rule, the filter variable, the record layout, the bounded queue
// and whole set-ups, each set-up in a child process because it installs process-wide loggers.
#include "app/base/logging/file_logging.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/base/logging/log_file_writer.h"
#include "app/base/logging/log_queue.h"
#include "app/base/logging/log_record_format.h"
#include "app/base/logging/startup_records.h"
#include "app/tests/shell_test_support.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"

namespace kivo::app::file_logging_test {
namespace {

using testing::file_text;
using testing::run_in_child;
using testing::write_text;

// The tests rely on this being below 6 MiB, because one of them subtracts it from that size, and
// on its being well above 100 bytes.
constexpr std::uint64_t kLimit = kLogFileLimitBytes;

using LogFilesTest = testing::LogFilesTest;

// file_size throws for a file that does not exist, so the second size check also proves that the
// current log was created.
TEST_F(LogFilesTest, NoFilesYetGivesAnEmptyCurrentLog) {
  auto opened = prepare_log_files(logs_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size_bytes, 0u);
  EXPECT_EQ(std::filesystem::file_size(current()), 0u);
  EXPECT_FALSE(std::filesystem::exists(previous()));
}

// The limit itself is still allowed; a single byte more triggers the cut.
TEST_F(LogFilesTest, PreviousLogIsCutOnlyWhenOverTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t want;
  };
  // For the second case the last kLimit bytes begin at index 1, which is the line feed. Dropping
  // everything up to and including it leaves kLimit - 1 bytes.
  for (const Case& c : {Case{"at the limit", kLimit, kLimit}, Case{"one byte over", kLimit + 1, kLimit - 1}}) {
    SCOPED_TRACE(c.name);
    // A line feed right after the first byte: the cut drops the window's first (one-byte) line.
    std::string content(c.size, 'p');
    content[1] = '\n';
    write_text(previous(), content);
    ASSERT_TRUE(prepare_log_files(logs_));
    EXPECT_EQ(std::filesystem::file_size(previous()), c.want);
  }
}

// The tail replaces the older previous log instead of being added to it, and the current log
// starts again at zero bytes.
TEST_F(LogFilesTest, CurrentLogOverTheLimitMovesItsTailFromALineStart) {
  struct Case {
    const char* name;
    bool with_line_feed;
  };
  for (const Case& c : {Case{"tail begins mid-line", true}, Case{"no line feed in the tail", false}}) {
    SCOPED_TRACE(c.name);
    constexpr std::uint64_t kSixMiB = 6 * 1024 * 1024;
    std::string content(kSixMiB, 'c');
    // Index of the first byte in the last kLimit bytes. With a line feed at window + 100 the kept
    // text starts at window + 101, so the partial line is gone; without one, the whole tail is
    // kept.
    const std::size_t window = kSixMiB - kLimit;
    if (c.with_line_feed) content[window + 100] = '\n';
    // Both files are written anew in each round, because the round before emptied the current log
    // and replaced the previous one.
    write_text(previous(), "older\n");
    write_text(current(), content);
    auto opened = prepare_log_files(logs_);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size_bytes, 0u);
    EXPECT_EQ(std::filesystem::file_size(current()), 0u);
    const std::string want = c.with_line_feed ? content.substr(window + 101) : content.substr(window);
    // Compared as a bool, since a failing EXPECT_EQ would print both texts in full.
    EXPECT_TRUE(file_text(previous()) == want);
  }
}

// The reported size is the length already in the file, not zero, so appending can go on counting
// towards the limit from there.
TEST_F(LogFilesTest, CurrentLogAtTheLimitStaysAndItsSizeIsKnown) {
  write_text(current(), std::string(kLimit, 'c'));
  auto opened = prepare_log_files(logs_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size_bytes, kLimit);
  EXPECT_FALSE(std::filesystem::exists(previous()));
}

TEST_F(LogFilesTest, FolderThatCannotBeCreatedFails) {
  write_text(root_ / "state", "a file where the folder belongs");
  EXPECT_FALSE(prepare_log_files(logs_));
}

// An unset variable and an empty one are different cases: the first gives info for the app and
// warn for ort, the second turns both off.
TEST(LogFilterVariableTest, ValuesPickTheFilter) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    spdlog::level::level_enum app;
    spdlog::level::level_enum ort;
  };
  // In the third row, warn for ort shows that the leading info was not applied to it, although a
  // plain level does reach ort in the row above. The literal with \xff is split in two because the
  // b after it would otherwise be read as another hex digit.
  const Case cases[] = {
      {"unset", std::nullopt, spdlog::level::info, spdlog::level::warn},
      {"debug reaches every target", "debug", spdlog::level::debug, spdlog::level::debug},
      {"a piece that does not parse", "info,ort=verbose", spdlog::level::info, spdlog::level::warn},
      {"the empty text passes nothing", "", spdlog::level::off, spdlog::level::off},
      {"not UTF-8", std::string("de\xff" "bug"), spdlog::level::info, spdlog::level::warn},
      {"target directive", "warn,ort=trace", spdlog::level::warn, spdlog::level::trace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = log_filter_from_variable(c.value);
    EXPECT_EQ(filter.level_for("app_lib"), c.app);
    // The directive names ort, yet the logger asked about is ort.session, so a directive must also
    // cover the targets below its name.
    EXPECT_EQ(filter.level_for("ort.session"), c.ort);
  }
}

TEST(LogRecordLayoutTest, FieldsStandInOrder) {
  // 1,234,567 microseconds are 1.234567 seconds, which carries into the seconds field and fills
  // all six decimals.
  const auto time = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(7) +
                    std::chrono::microseconds(1'234'567);
  // The 8 is the width the thread name is padded to on the left: main gets four spaces. The level
  // is padded to five characters in the same way.
  EXPECT_EQ(format_log_record(time, spdlog::level::info, "main", 8, "app_lib", "RVC Sorvel starting..."),
            "2026-12-17T07:00:01.234567Z  INFO     main app_lib: RVC Sorvel starting...\n");
  // A name longer than the given width is kept whole, and a missing time gets a fixed text in
  // place of the timestamp.
  EXPECT_EQ(format_log_record(std::nullopt, spdlog::level::err, "kivo-log-writer", 3, "ort", "x"),
            "<unknown time> ERROR kivo-log-writer ort: x\n");
  EXPECT_EQ(log_level_column(spdlog::level::trace), "TRACE");
  EXPECT_EQ(log_level_column(spdlog::level::warn), " WARN");
}

// The first thread has ended before the second starts, so the label must not come from an
// identifier that the system may reuse.
TEST(LogRecordLayoutTest, UnnamedThreadsShowDistinctNumbers) {
  std::string first;
  std::string second;
  std::thread([&] { first = log_thread_label(); }).join();
  std::thread([&] { second = log_thread_label(); }).join();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]+"))) << first;
}

// A full queue refuses the new record and counts it, leaving the waiting ones untouched. One pop
// makes room for exactly one more push, and the order stays first in, first out.
TEST(LogQueueTest, FullQueueDropsTheNewestRecord) {
  LogQueue queue(3);
  for (const char* record : {"a", "b", "c"}) EXPECT_TRUE(queue.try_push(record));
  EXPECT_FALSE(queue.try_push("d"));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.try_pop(), "a");
  EXPECT_TRUE(queue.try_push("e"));
  for (const char* want : {"b", "c", "e"}) EXPECT_EQ(queue.try_pop(), want);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(LogQueueTest, ManyProducersLoseNothingThatFits) {
  // Four producers with 1000 records each fill the queue exactly, and nothing is popped until they
  // have all ended, so a single lost slot would show.
  LogQueue queue(4000);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < 1000; ++i) queue.try_push(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  for (auto& producer : producers) producer.join();
  std::vector<int> next(4, 0);
  int count = 0;
  while (auto record = queue.try_pop()) {
    // A record such as 2:17 belongs to producer 2 and carries 17 from index 2 on. This holds only
    // while producer numbers have one digit. Producers may interleave freely.
    const int p = (*record)[0] - '0';
    EXPECT_EQ(record->substr(2), std::to_string(next[p]++));  // each producer's order is kept
    ++count;
  }
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(queue.dropped(), 0u);
}

// Whole set-ups, one per child process.
class FileLoggingSetupTest : public LogFilesTest {
 protected:
  std::vector<std::string> diagnostic_stages() const { return testing::diagnostic_stages(logs_); }

  // Replaces the environment variable and the bridge installation with fixed answers. The lambdas
  // capture by value, so the returned options stay valid after this call.
  static FileLoggingOptions options(std::optional<std::string> filter, bool bridge = true) {
    FileLoggingOptions chosen;
    chosen.read_filter_variable = [filter] { return filter; };
    chosen.install_bridge = [bridge] { return bridge; };
    return chosen;
  }
};

TEST_F(FileLoggingSetupTest, RecordsReachTheLogInTheLayoutAndDrainOnExit) {
  EXPECT_EQ(run_in_child([&] {
              // Comes before the set-up, whose outcome is written as a stage that the parent reads
              // back after the child has ended.
              configure_startup_records({nullptr, logs_});
              // The name appears in the thread column, and the pattern below accepts only main
              // there.
              base::set_current_thread_name("main");
              EXPECT_EQ(init_file_logging(logs_, options(std::nullopt)), FileLoggingOutcome::kInitialized);
              const auto app = base::logger("app_lib");
              const auto ort = base::logger("ort");
              for (int i = 0; i < 2000; ++i) app->info("record {}", i);
              ort->info("hidden by the default filter");
              ort->warn("shown");
              app->debug("hidden too");
              // Waits for queued records to be written; without it the child could end while some
              // were still waiting.
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
            }),
            0);
  const std::string text = file_text(current());
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN) main (app_lib|ort): [^\n]*\n)");
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) ++lines;
  // 2000 numbered records plus the one ort warning. A record that broke the layout would not match
  // and would lower the count.
  EXPECT_EQ(lines, 2001u);
  EXPECT_NE(text.find("app_lib: record 1999\n"), std::string::npos);
  EXPECT_NE(text.find("ort: shown\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(diagnostic_stages(), std::vector<std::string>{"file logging initialized"});
}

// Turning everything off is still a successful set-up: even an error is filtered out, but the
// outcome is kInitialized.
TEST_F(FileLoggingSetupTest, EmptyFilterWritesNothing) {
  EXPECT_EQ(run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              EXPECT_EQ(init_file_logging(logs_, options("")), FileLoggingOutcome::kInitialized);
              base::logger("app_lib")->error("not written");
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
            }),
            0);
  EXPECT_EQ(file_text(current()), "");
}

TEST_F(FileLoggingSetupTest, BridgeFailureSkipsButKeepsWriting) {
  EXPECT_EQ(run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              // A failed bridge changes the reported outcome only. The loggers already write to
              // the file, so the drain is still needed before the child ends.
              EXPECT_EQ(init_file_logging(logs_, options(std::nullopt, false)), FileLoggingOutcome::kSkipped);
              base::logger("app_lib")->info("still written");
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
            }),
            0);
  EXPECT_NE(file_text(current()).find("app_lib: still written\n"), std::string::npos);
  EXPECT_EQ(diagnostic_stages(), std::vector<std::string>{"file logging init skipped"});
}

TEST_F(FileLoggingSetupTest, SecondSetUpIsSkippedAfterPreparingItsFiles) {
  const auto second = root_ / "second";
  // One byte over the limit and without a line feed, so the cut leaves exactly kLimit bytes. That
  // makes it visible that the second call prepared its folder before it was skipped.
  write_text(second / "kivorvc.previous.log", std::string(kLimit + 1, 'p'));
  EXPECT_EQ(run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              EXPECT_EQ(init_file_logging(logs_, options(std::nullopt)), FileLoggingOutcome::kInitialized);
              EXPECT_EQ(init_file_logging(second, options(std::nullopt)), FileLoggingOutcome::kSkipped);
              base::logger("app_lib")->info("to the first pipeline");
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
            }),
            0);
  EXPECT_EQ(std::filesystem::file_size(second / "kivorvc.previous.log"), kLimit);
  EXPECT_EQ(file_text(second / "kivorvc.log"), "");
  // Loggers stay tied to the first set-up; the second folder keeps an empty log.
  EXPECT_NE(file_text(current()).find("to the first pipeline"), std::string::npos);
  EXPECT_EQ(diagnostic_stages(), (std::vector<std::string>{"file logging initialized", "file logging init skipped"}));
}

// The startup records go to logs_, apart from the blocked folder, so the failure can still be
// recorded when the log folder cannot be made.
TEST_F(FileLoggingSetupTest, FolderThatCannotBeCreatedRecordsTheFailure) {
  const auto blocked = root_ / "blocked";
  write_text(blocked, "a file where the folder belongs");
  EXPECT_EQ(run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              EXPECT_EQ(init_file_logging(blocked / "logs", options(std::nullopt)), FileLoggingOutcome::kFailed);
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));  // no pipeline: nothing to wait for
            }),
            0);
  EXPECT_EQ(diagnostic_stages(), std::vector<std::string>{"file logging init failed"});
}

TEST_F(FileLoggingSetupTest, GlibRecordsArriveUnderTheirDomain) {
  EXPECT_EQ(run_in_child([&] {
              configure_startup_records({nullptr, logs_});
              FileLoggingOptions chosen = options(std::nullopt);
              chosen.install_bridge = {};
              EXPECT_EQ(init_file_logging(logs_, chosen), FileLoggingOutcome::kInitialized);
              // The GLib domain becomes the record's target, and the default filter applies to it:
              // the warning passes and the debug message does not.
              g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget complained");
              g_log("Gtk", G_LOG_LEVEL_DEBUG, "below the filter");
              EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
            }),
            0);
  const std::string text = file_text(current());
  EXPECT_NE(text.find(" WARN"), std::string::npos);
  EXPECT_NE(text.find("Gtk: a widget complained\n"), std::string::npos);
  EXPECT_EQ(text.find("below the filter"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app::file_logging_test
