/*
 * Checks that catch_panic returns a body's value or turns whatever it throws into a PanicInfo, and
 * that the installed reporter hears of each failure once. The fixture empties a process-wide list
 * and installs a reporter that appends to it, so the tests can compare the returned error with the
 * reported one. Tear-down removes the reporter again.
 */
#include "kivo-base/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kivo-base/named_thread.h"

namespace kivo::base::panic_test {


// The list has no lock. The test that panics on a second thread does so after its own panic and
// joins that thread before it ends.
std::vector<PanicInfo>& reported() {
  static std::vector<PanicInfo> infos;
  return infos;
}

void record(const PanicInfo& info) noexcept { reported().push_back(info); }

class CatchPanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reported().clear();
    set_panic_reporter(&record);
  }
  void TearDown() override { set_panic_reporter(nullptr); }
};

TEST_F(CatchPanicTest, ValueOfABodyThatReturnsPassesThroughUnreported) {
  auto outcome = catch_panic([] { return 7; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 7);
  auto nothing = catch_panic([] {});
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(reported().empty());
}

TEST_F(CatchPanicTest, PanicKeepsMessageAndLocationAndIsReportedOnce) {
  // The panic call must stay on the line directly below, or the expected line number is wrong.
  const auto line = std::source_location::current().line() + 1;
  auto outcome = catch_panic([]() -> int { panic("state registered twice"); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "state registered twice");
  ASSERT_TRUE(outcome.error().location.has_value());
  EXPECT_EQ(outcome.error().location->line(), line);
  EXPECT_NE(std::string(outcome.error().location->file_name()).find("panic_test.cpp"),
            std::string::npos);
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].message, "state registered twice");
}

TEST_F(CatchPanicTest, OtherExceptionsHaveNoLocation) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the bodies capture nothing.
    void (*body)();
    const char* message;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk vanished"); }, "disk vanished"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = catch_panic(c.body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_FALSE(outcome.error().location.has_value());
  }
  // One report for each of the two rows; SetUp emptied the list beforehand.
  EXPECT_EQ(reported().size(), 2u);
}

TEST_F(CatchPanicTest, RecordsTheThreadItHappenedOn) {
  auto here = catch_panic([] { panic("main"); });
  ASSERT_FALSE(here.has_value());
  EXPECT_TRUE(here.error().on_main_thread);

  std::optional<PanicInfo> seen;
  // The panic is caught inside the body, so the thread details are those of the worker. The error
  // is copied out because outcome ends with the lambda.
  auto worker = NamedThread::start("ui-startup-watchdog", 0, [&] {
    auto outcome = catch_panic([] { panic("worker"); });
    if (!outcome) seen = outcome.error();
  });
  ASSERT_TRUE(worker.has_value());
  worker->join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->on_main_thread);
  EXPECT_EQ(seen->thread_name, "ui-startup-watchdog");
}


}  // namespace kivo::base::panic_test
