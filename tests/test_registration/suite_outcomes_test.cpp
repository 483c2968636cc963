// Suites whose outcomes CTest must report as check.cmake expects: each suite's name says what its
// cases do. Built only by the project in this folder, never by the main build.

#include <gtest/gtest.h>

namespace kivo::tests::suite_outcomes_test {
namespace {

TEST(OneFailingCase, Fails) { ADD_FAILURE() << "this case fails on purpose"; }

TEST(OneSkippedCase, Skips) { GTEST_SKIP() << "this case skips on purpose"; }

TEST(FailingAndSkippedCases, Fails) { ADD_FAILURE() << "this case fails on purpose"; }
TEST(FailingAndSkippedCases, Skips) { GTEST_SKIP() << "this case skips on purpose"; }

TEST(FailsThenSkips, FailsBeforeItSkips) {
  ADD_FAILURE() << "this case fails on purpose";
  GTEST_SKIP() << "and skips after the failure";
}

TEST(PassingAndSkippedCases, Passes) { SUCCEED(); }
TEST(PassingAndSkippedCases, Skips) { GTEST_SKIP() << "this case skips on purpose"; }

TEST(OnePassingCase, Passes) { SUCCEED(); }

}  // namespace
}  // namespace kivo::tests::suite_outcomes_test
