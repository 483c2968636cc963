// The log file writer's rotation and the tail helpers, on real files in a temporary folder.
#include "app/base/logging/log_file_writer.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "app/tests/shell_test_support.h"

namespace kivo::app::log_file_writer_test {
namespace {

using testing::file_text;
using testing::write_text;

constexpr std::uint64_t kLimit = kLogFileLimitBytes;

class LogFileWriterTest : public testing::LogFilesTest {
 protected:
  void SetUp() override {
    LogFilesTest::SetUp();
    std::filesystem::create_directories(logs_);
  }

  // A writer over the current log as it is, believing it holds `size` bytes.
  LogFileWriter writer(std::uint64_t size, std::uint64_t limit = kLimit) const {
    base::UniqueFd fd(::open(current().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.is_open());
    return LogFileWriter(std::move(fd), current(), previous(), limit, size);
  }
};

TEST_F(LogFileWriterTest, RecordThatFillsTheLimitExactlyStaysInTheCurrentLog) {
  struct Case {
    const char* name;
    std::size_t record_bytes;
    bool rotates;
  };
  for (const Case& c : {Case{"sum equals the limit", 10, false}, Case{"one byte over", 11, true}}) {
    SCOPED_TRACE(c.name);
    write_text(current(), "old\n");
    write_text(previous(), "older\n");
    auto log = writer(kLimit - 10);
    const std::string record(c.record_bytes, 'r');
    ASSERT_TRUE(log.write_all(record));
    if (c.rotates) {
      EXPECT_EQ(file_text(previous()), "old\n");
      EXPECT_EQ(file_text(current()), record);
      EXPECT_EQ(log.size_bytes(), c.record_bytes);
    } else {
      EXPECT_EQ(file_text(previous()), "older\n");
      EXPECT_EQ(file_text(current()), "old\n" + record);
      EXPECT_EQ(log.size_bytes(), kLimit);
    }
  }
}

TEST_F(LogFileWriterTest, RecordOverTheLimitKeepsItsEndAndTheNextRecordRotates) {
  auto log = writer(0, 8);
  ASSERT_TRUE(log.write_all("0123456789AB"));
  EXPECT_EQ(file_text(current()), "456789AB");
  EXPECT_EQ(log.size_bytes(), 8u);
  ASSERT_TRUE(log.write_all("x"));
  EXPECT_EQ(file_text(previous()), "456789AB");
  EXPECT_EQ(file_text(current()), "x");
}

TEST_F(LogFileWriterTest, RecordOverTheLimitRotatesFirstWhenTheLogHoldsSomething) {
  write_text(current(), "abc\n");
  auto log = writer(4, 8);
  ASSERT_TRUE(log.write_all("0123456789AB"));
  EXPECT_EQ(file_text(previous()), "abc\n");
  EXPECT_EQ(file_text(current()), "456789AB");
}

TEST_F(LogFileWriterTest, EmptyRecordWritesNothing) {
  write_text(current(), "abcdefgh");
  auto log = writer(8, 8);
  ASSERT_TRUE(log.write_all(""));
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_EQ(file_text(current()), "abcdefgh");
}

TEST_F(LogFileWriterTest, PreviousLogThatCannotBeDeletedLeavesTheCurrentLogEmptiedInPlace) {
  // A folder stands where the previous log is expected: it cannot be deleted, so the current log
  // is not moved but started again empty. Trimming what holds the previous name may then fail the
  // record that caused the rotation; the writer stays open for the next one.
  std::filesystem::create_directories(previous() / "held");
  write_text(current(), "lost\n");
  auto log = writer(5, 8);
  const auto rotated = log.write_all("next\n");
  EXPECT_TRUE(log.is_open());
  EXPECT_EQ(file_text(current()), rotated ? "next\n" : "");
  ASSERT_TRUE(log.write_all("more"));
  EXPECT_EQ(file_text(current()).find("lost"), std::string::npos);
  EXPECT_NE(file_text(current()).find("more"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(previous() / "held"));
}

TEST_F(LogFileWriterTest, FailedRecreationLeavesTheWriterClosedUntilTheNextRotation) {
  write_text(current(), "first\n");
  auto log = writer(6, 8);
  // Folders hold both names: the previous log cannot be deleted and the current one not created.
  std::filesystem::remove(current());
  write_text(current() / "held", "x");
  write_text(previous() / "held", "x");
  EXPECT_FALSE(log.write_all("second\n"));
  EXPECT_FALSE(log.is_open());
  EXPECT_EQ(log.size_bytes(), 6u);
  const auto closed = log.write_all("a");  // fits by the kept size: no rotation, and no file
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kLogFileNotOpen);
  EXPECT_EQ(log.flush().error().text(), kLogFileNotOpen);
  std::filesystem::remove_all(current());
  std::filesystem::remove_all(previous());
  ASSERT_TRUE(log.write_all("third\n"));
  EXPECT_EQ(file_text(current()), "third\n");
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_TRUE(log.flush());
}

TEST_F(LogFileWriterTest, TailStartsAfterTheFirstLineFeedOnlyWhenTheFileIsLonger) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"exactly the limit keeps the first line", "ab\ncdef", 7, "ab\ncdef"},
      {"one byte longer drops the window's first line", "xab\ncdef", 7, "cdef"},
      {"window starting at a line start still drops its first line", "abc\nde\nfg", 5, "fg"},
      {"no line feed keeps the whole window", "0123456789", 7, "3456789"},
      {"carriage return goes with the dropped line", "zzza\r\nbcd", 7, "bcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(current(), c.content);
    auto tail = read_tail_from_line_start(current(), c.limit);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, c.want);
  }
}

TEST_F(LogFileWriterTest, TrimLeavesMissingAndShortFilesAlone) {
  ASSERT_TRUE(trim_file_to_tail(previous(), 4));
  EXPECT_FALSE(std::filesystem::exists(previous()));
  write_text(previous(), "abcd");
  ASSERT_TRUE(trim_file_to_tail(previous(), 4));
  EXPECT_EQ(file_text(previous()), "abcd");
  write_text(previous(), "a\nbcd");
  ASSERT_TRUE(trim_file_to_tail(previous(), 4));
  EXPECT_EQ(file_text(previous()), "bcd");
}

}  // namespace
}  // namespace kivo::app::log_file_writer_test
