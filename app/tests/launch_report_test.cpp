// The launch report: unreported launches, the launch context, the report state and its bounded
// wait, the heartbeat thread, the previous start-up failure answer built on them, and the
// context-creation thread.
#include "app/shell/native_telemetry/launch_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/startup_state.h"
#include "app/shell/entry/context_thread.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/startup_recovery/previous_startup_failure.h"
#include "app/tests/entry_test_support.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"

namespace kivo::app::launch_report_test {
namespace {

using entry_test_support::launch;

// Keeps the order of the launches, so comparing ids also checks history order.
std::vector<std::string> ids(const std::vector<LaunchSummary>& launches) {
  std::vector<std::string> out;
  for (const auto& l : launches) out.push_back(l.launch_id);
  return out;
}

// A launch is selected when its outcome is neither ui_ready nor tray_ready and it is not marked as
// reported. Outcomes are matched exactly, so "UI_READY", "ui_ready " with a trailing space and an
// empty outcome count as unfinished.
TEST(CollectUnreportedLaunchesTest, UnfinishedAndUnreportedInHistoryOrder) {
  struct Case {
    std::vector<LaunchSummary> history;
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {{}, {}},
      {{launch("a", "ui_ready"), launch("b", "in_progress"), launch("c", "quick_exit")}, {"b", "c"}},
      {{launch("a", "in_progress", true), launch("b", "tray_ready")}, {}},
      {{launch("a", "quick_exit"), launch("b", "quick_exit", true)}, {"a"}},
      {{launch("a", "UI_READY"), launch("b", "ui_ready ")}, {"a", "b"}},
      {{launch("a", "")}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(ids(c.history)));
    // The copy lets the last check show that collecting leaves the history as it was.
    const auto before = c.history;
    EXPECT_EQ(ids(collect_unreported_launches(c.history)), c.selected);
    EXPECT_EQ(c.history, before);
  }
}

class LaunchContextTest : public entry_test_support::EntryChildTest {
 protected:
  // The context a run builds after the entry, printed as
  // "<role> prev=<id> unreported=<ids> failed=<n> trigger reason entry mode rendering-reason history=<file name>".
  std::string context_after_entry(std::vector<std::string> arguments, std::vector<LaunchSummary> history,
                                  std::string role) {
    ProcessRoles roles;
    roles.application_run = [history = std::move(history), role = std::move(role)] {
      (void)launch_trigger();  // the run computes it before it builds the context
      const LaunchContext c = build_launch_context(history, role);
      std::string unreported;
      // Each id is followed by a comma, so launches b and c print as "b,c," and the expected texts
      // carry that trailing comma.
      for (const auto& l : c.unreported_failed_launches) unreported += l.launch_id + ",";
      std::printf("%s prev=%s unreported=%s failed=%zu %s %s %s %s %s history=%s", c.role.c_str(),
                  c.previous_launch ? c.previous_launch->launch_id.c_str() : "none", unreported.c_str(),
                  c.consecutive_failed_starts, c.launch_trigger.c_str(), c.safe_mode_reason.value_or("none").c_str(),
                  c.safe_mode_entry.value_or("none").c_str(), c.ui_rendering_mode.c_str(),
                  c.ui_rendering_reason.c_str(),
                  c.history_path ? c.history_path->filename().c_str() : "none");
      // The id of the current launch has no fixed text to expect, so it is compared inside the
      // run. A mismatch becomes exit code 1, which the exit_code check after enter turns into a
      // failure.
      return c.launch_id == launch_id() ? 0 : 1;
    };
    const auto result = enter(std::move(arguments), roles);
    EXPECT_EQ(result.exit_code, 0);
    return result.output;
  }
};

TEST_F(LaunchContextTest, FieldsFromHistoryEntryAndLaunchMode) {
  // A secondary instance reports empty history fields.
  EXPECT_EQ(context_after_entry({}, {}, "secondary"),
            "secondary prev=none unreported= failed=0 manual none none hardware default history=startup-history.json");
  // The previous launch is the newest entry, c. Failed starts are counted back from the newest and
  // stop at a ready launch: c and b count, a ends the count, which gives 2.
  EXPECT_EQ(context_after_entry({"--autostart"},
                                {launch("a", "ui_ready"), launch("b", "in_progress"), launch("c", "in_progress")},
                                "primary"),
            "primary prev=c unreported=b,c, failed=2 windows_startup none none hardware default "
            "history=startup-history.json");
  // The newest launch got ready, so the failed count is 0, yet the older launch a is still
  // unreported. The two fields answer different questions.
  EXPECT_EQ(context_after_entry({}, {launch("a", "in_progress"), launch("b", "tray_ready")}, "primary"),
            "primary prev=b unreported=a, failed=0 manual none none hardware default history=startup-history.json");
  // Two quick_exit launches give failed=0, so a quick exit is unreported like a start still in
  // progress but does not add to the failed starts.
  EXPECT_EQ(context_after_entry({"--safe-mode", "--safe-mode-entry=menu"},
                                {launch("a", "quick_exit"), launch("b", "quick_exit", true)}, "primary"),
            "primary prev=b unreported=a, failed=0 manual argument menu software safe_mode history=startup-history.json");
  // Safe mode by the crash-loop rule: the entry read the same history from the file.
  const std::vector<LaunchSummary> crash_loop = {launch("a", "in_progress"), launch("b", "in_progress")};
  // The file must be written before enter, because the entry chooses safe mode from it, while the
  // context takes its history from the argument. The --autostart case above also passes two
  // in_progress launches but writes no file, and its run stays in hardware rendering.
  write_history(crash_loop);
  EXPECT_EQ(context_after_entry({}, crash_loop, "primary"),
            "primary prev=b unreported=a,b, failed=2 manual automatic automatic software safe_mode "
            "history=startup-history.json");
}

TEST(LaunchReportStateTest, WaitReturnsAtOnceUnlessPendingAndIsBoundedWhenPending) {
  base::ManualClock clock;
  for (const auto status : {LaunchReportStatus::kIdle, LaunchReportStatus::kFinished}) {
    LaunchReportState state;
    state.set(status);
    state.wait(std::chrono::seconds(2), clock);  // the clock never moves: only an immediate return ends this
    EXPECT_EQ(state.get(), status);
  }

  LaunchReportState pending;
  pending.set(LaunchReportStatus::kPending);
  // A plain bool is enough, because it is read after join, which orders the waiter's write before
  // the read.
  bool returned = false;
  std::thread waiter([&] {
    pending.wait(std::chrono::seconds(2), clock);
    returned = true;
  });
  while (clock.waiter_count() == 0) std::this_thread::yield();
  // The loop above makes sure that the waiter is already blocked. Time moved before the wait began
  // would not count towards its limit, and join would hang. The two steps add up to exactly 2000
  // ms, so reaching the limit must end the wait.
  clock.advance(std::chrono::milliseconds(1999));
  clock.advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_TRUE(returned);
  // Running out of time leaves the status alone; the report still counts as pending.
  EXPECT_EQ(pending.get(), LaunchReportStatus::kPending);

  // The clock stands still during this second wait, so the change to kFinished is what has to wake
  // it.
  std::thread finished_waiter([&] { pending.wait(std::chrono::seconds(2), clock); });
  while (clock.waiter_count() == 0) std::this_thread::yield();
  pending.set(LaunchReportStatus::kFinished);
  finished_waiter.join();
}

TEST(LaunchReportStartTest, AllowedReportRunsOnTheHeartbeatThread) {
  LaunchReportState state;
  LaunchContext context;
  context.launch_id = "this-launch";
  std::string seen;
  std::string thread;
  // A launch that is not allowed leaves the state idle, so a later wait on it has nothing to wait
  // for.
  start_launch_report(context, /*allowed=*/false, [&](const LaunchContext&) { seen = "called"; }, state);
  EXPECT_EQ(state.get(), LaunchReportStatus::kIdle);

  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  ASSERT_TRUE(start_launch_report(
      context, /*allowed=*/true,
      [&](const LaunchContext& c) {
        // The sender writes its results and notifies under the mutex. The test therefore sees them
        // complete once it wakes, and cannot return and destroy the condition variable while
        // notify_all is still using it.
        std::lock_guard lock(mutex);
        seen = c.launch_id;
        thread = base::current_thread_name();
        finished = true;
        state.set(LaunchReportStatus::kFinished);
        done.notify_all();
      },
      state));
  std::unique_lock lock(mutex);
  // The predicate covers a sender that finished before the test got here; its notification would
  // otherwise be missed.
  done.wait(lock, [&] { return finished; });
  EXPECT_EQ(seen, "this-launch");
  EXPECT_EQ(thread, "launch-heartbeat");
  EXPECT_EQ(state.get(), LaunchReportStatus::kFinished);
}

TEST(LaunchReportStartTest, PanicInTheSenderStaysOnItsThreadAndLeavesThePendingState) {
  LaunchReportState state;
  std::atomic<bool> reached{false};
  ASSERT_TRUE(start_launch_report(
      {}, true,
      [&](const LaunchContext&) {
        reached = true;
        reached.notify_all();
        base::panic("analytics client misconfigured");
      },
      state));
  // Returns once the flag is true, also when the sender set it earlier. The panic comes after that
  // and may still be under way.
  reached.wait(false);
  base::ManualClock clock;
  // A wait blocks only while the state is pending, so the loop below ends only if the panicking
  // sender left it pending. The time limit then releases the waiter, since no one sets kFinished.
  std::thread waiter([&] { state.wait(std::chrono::seconds(1), clock); });
  while (clock.waiter_count() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(state.get(), LaunchReportStatus::kPending);
}

TEST(LaunchTelemetryTest, NotAllowedLaunchLeavesTheProcessStateIdle) {
  EXPECT_FALSE(launch_telemetry_allowed());
  // Without a state argument the report uses the process-wide state, which the next check reads.
  EXPECT_FALSE(start_launch_report({}, launch_telemetry_allowed(), [](const LaunchContext&) {}));
  EXPECT_EQ(launch_report_state().get(), LaunchReportStatus::kIdle);
  base::ManualClock clock;
  wait_for_launch_report(std::chrono::seconds(2), clock);  // returns at once: the clock never moves
}

TEST(PreviousStartupFailureTest, NewestUnreportedFailure) {
  // Changes a copy of the summary, so a case can state just the fields that differ from what
  // launch fills in.
  auto with = [](LaunchSummary s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<LaunchSummary> history;
    std::string answer;
  };
  // The answer is compared as exact text, field order included. An outcome other than quick_exit
  // is given as in_progress, as "crashed" shows, and a rendering mode other than the exact
  // "software" is given as hardware, as "Software" shows. Without an unreported failure the answer
  // is the text null.
  const Case cases[] = {
      {"ready then failed",
       {launch("a", "ui_ready"), with(launch("b", "in_progress"), [](LaunchSummary& s) { s.elapsed_ms = 1234; })},
       R"({"launchId":"b","appVersion":"1.4.0","stage":"primary_instance_confirmed","outcome":"in_progress",)"
       R"("elapsedMilliseconds":1234,"uiRenderingMode":"hardware","recoveryAttempted":false,"recoverySucceeded":false})"},
      {"reported then tray", {launch("a", "in_progress", true), launch("b", "tray_ready")}, "null"},
      {"empty", {}, "null"},
      {"quick exit kept",
       {with(launch("q", "quick_exit"), [](LaunchSummary& s) {
         s.ui_rendering_mode = "software";
         s.recovery_attempted = true;
         s.recovery_succeeded = true;
       })},
       R"({"launchId":"q","appVersion":"1.4.0","stage":"primary_instance_confirmed","outcome":"quick_exit",)"
       R"("elapsedMilliseconds":0,"uiRenderingMode":"software","recoveryAttempted":true,"recoverySucceeded":true})"},
      {"other outcome and capital Software",
       {with(launch("x", "crashed"), [](LaunchSummary& s) { s.ui_rendering_mode = "Software"; })},
       R"({"launchId":"x","appVersion":"1.4.0","stage":"primary_instance_confirmed","outcome":"in_progress",)"
       R"("elapsedMilliseconds":0,"uiRenderingMode":"hardware","recoveryAttempted":false,"recoverySucceeded":false})"},
      {"acknowledged newest gives the next older",
       {launch("old", "quick_exit"), launch("new", "in_progress", true)},
       R"({"launchId":"old","appVersion":"1.4.0","stage":"primary_instance_confirmed","outcome":"quick_exit",)"
       R"("elapsedMilliseconds":0,"uiRenderingMode":"hardware","recoveryAttempted":false,"recoverySucceeded":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(previous_startup_failure_json(c.history), c.answer);
  }
}

class PreviousStartupFailureProcessTest : public entry_test_support::EntryChildTest {};

TEST_F(PreviousStartupFailureProcessTest, WaitsForAPendingReportThenReadsTheHistory) {
  write_history({launch("a", "ui_ready"), launch("b", "in_progress")});
  const auto result = entry_test_support::run_captured([&] {
    isolate_child_environment();
    // Set inside the child because this state belongs to the whole process; in the test process it
    // would stay pending for the other tests.
    set_launch_report_state(LaunchReportStatus::kPending);
    base::ManualClock clock;
    std::string answer;
    std::thread command([&] { answer = previous_startup_failure(clock); });
    while (clock.waiter_count() == 0) std::this_thread::yield();
    // The report never finishes here, so the command gets its answer when the 2 s limit runs out,
    // and the history is still read after that.
    clock.advance(std::chrono::seconds(2));
    command.join();
    std::printf("%s", answer.c_str());
    // Exiting through std::exit flushes stdout, so the buffered answer reaches the captured
    // output.
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.output.starts_with(R"({"launchId":"b",)")) << result.output;

  // No folder to read from: no failure.
  const auto unknown = entry_test_support::run_captured([&] {
    isolate_child_environment();
    // Cleared after the isolation step, so that neither variable can lead to a state folder. The
    // report state is idle in this child, and the call with the default clock does not wait.
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
    std::printf("%s", previous_startup_failure().c_str());
    std::exit(0);
  });
  EXPECT_EQ(unknown.output, "null");
}

}  // namespace
}  // namespace kivo::app::launch_report_test

namespace kivo::app::launch_report_test {
namespace {

TEST(ContextThreadTest, BuildsOnItsOwnThreadAndBringsBackAPanic) {
  auto built = build_context_on_thread<std::string>([] { return base::current_thread_name() + " built"; });
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, "context-creation built");

  // The return type is spelled out because a body that only panics would be deduced as void, which
  // does not fit a std::string result.
  auto panicked = build_context_on_thread<std::string>([]() -> std::string { base::panic("table registered twice"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().message, "table registered twice");
  EXPECT_TRUE(panicked.error().location.has_value());
  EXPECT_EQ(panicked.error().thread_name, "context-creation");
}

}  // namespace
}  // namespace kivo::app::launch_report_test
