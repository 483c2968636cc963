// The status and start-up commands. The launch records are process-wide and set once, so each
// scenario that records runs in a child process of its own.
#include "app/shell/startup_recovery/status_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/startup_recovery/process_failure.h"
#include "app/tests/command_test_support.h"
#include "app/tests/shell_test_support.h"
#include "kivo-base/async_runtime.h"
#include "platform/registry_store.h"

namespace kivo::app::status_commands_test {

using testing::json;

// Fixture for the commands and the launch records behind them. A test hands a StartupCompletion to
// manage, calls commands by name through answer_json, and compares the answer with the record, the
// diagnostic lines and the coordinator's mark.
class StatusCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    logs_ = folder_ / "state" / "logs";
  }

  // Runs `body` in a child whose records use the manual clock and the test's folder, with a
  // launch started.
  template <class Body>
  void in_launch(Body&& body) {
    // A result other than 0 fails the test in the parent. Tests that must set variables or save a
    // history before the launch begins call run_in_child themselves, because here the launch has
    // started by the time the body runs.
    EXPECT_EQ(testing::run_in_launch({&clock_, logs_}, body), 0);
  }

  // Folds the three possible results into one string so that a single comparison checks them: the
  // JSON itself when accepted, the JSON after "refused " when the command says no, and "none" when
  // there is no answer at all, which also fails the test.
  std::string answer_json(std::string name, std::string_view payload = "{}") {
    const auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "" : "refused ") + answer->json : "none";
  }

  StartupStateRecord on_disk() {
    auto record = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
    EXPECT_TRUE(record) << record.error();
    return record.value_or(StartupStateRecord{});
  }

  std::size_t diagnostic_count(std::string_view stage) {
    std::size_t count = 0;
    for (const auto& text : testing::diagnostic_stages(logs_)) count += text == stage ? 1 : 0;
    return count;
  }

  // A StartupCompletion whose threads are counted; `refuse` makes every start fail.
  std::shared_ptr<StartupCompletion> counted_completion(bool refuse = false) {
    // Sets only the thread starter. The lambda captures the fixture, so the completion must not
    // start threads after the fixture is gone.
    return std::make_shared<StartupCompletion>(StartupCompletion::Services{
        .start_thread = [this, refuse](std::string name, StartupCompletion::ThreadBody body)
            -> base::Result<base::NamedThread> {
          // Counted before the refusal, so the number is attempts and not running threads.
          ++thread_starts_;
          if (refuse) return base::fail("could not start thread \"" + name + "\": Resource temporarily unavailable");
          return base::NamedThread::start(std::move(name), 0, std::move(body));
        }});
  }

  std::filesystem::path logs_;
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  std::atomic<int> thread_starts_{0};
};

TEST_F(StatusCommandsTest, StatusHasItsKeysInOrder) {
  EXPECT_EQ(answer_json("get_status"),
            R"({"isRunning":false,"isModelLoaded":false,"pitchShift":0,"blockSizeMs":6144,"monitorRoute":{)"
            R"("revision":0,"generation":0,"configuredDevice":null,"configuredDeviceId":null,)"
            R"("requestedEnabled":false,"verifiedDevice":null,"verifiedDeviceId":null,"verifiedEnabled":false,)"
            R"("activeDevice":null,"activeEnabled":false,"phase":"disabled","failureCode":null},)"
            R"("primaryOutputDegraded":false})");
  // The model counts as loaded while a backend is active, and audio as running while its flag is
  // set. Both are planted by hand, with no engine started, and removed once the answer is taken so
  // that the live state is left idle.
  hold(*live_->state().switching->backend_activation_slot)->active_backend = ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU"};
  live_->state().audio_running->store(true);
  const std::string status = answer_json("get_status");
  hold(*live_->state().switching->backend_activation_slot)->active_backend.reset();
  live_->state().audio_running->store(false);
  EXPECT_EQ(status.rfind(R"({"isRunning":true,"isModelLoaded":true,)", 0), 0u) << status;
}

TEST_F(StatusCommandsTest, UnknownMilestonesAreRefusedAndRecordNothing) {
  manage(counted_completion());
  in_launch([&] {
    const std::string before = testing::file_text(logs_ / "startup-state.json");
    // Names must match exactly, including case and spaces. primary_instance_confirmed is a stage
    // the launch records itself, yet the command does not accept it from its caller.
    for (const char* name : {"UI_READY", " ui_ready", "ui_ready ", "primary_instance_confirmed", ""}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(answer_json("record_startup_milestone", fmt::format(R"({{"milestone":"{}"}})", name)),
                "refused \"unsupported startup milestone\"");
    }
    EXPECT_EQ(testing::file_text(logs_ / "startup-state.json"), before);
    EXPECT_EQ(thread_starts_.load(), 0);
  });
}

TEST_F(StatusCommandsTest, EachMilestoneIsRecordedOnceAndNothingAfterUiReady) {
  manage(counted_completion());
  in_launch([&] {
    clock_.advance(std::chrono::seconds(2));
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"shell_visible"})"), "null");
    clock_.advance(std::chrono::seconds(3));
    // A repeat still answers null, but the first time stands: 2000 ms, not the 5000 that have
    // passed by now.
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"shell_visible"})"), "null");
    EXPECT_EQ(on_disk().stage_elapsed_ms.at("shell_visible"), 2000u);
    EXPECT_EQ(diagnostic_count("shell_visible"), 1u);

    // 2 + 3 + 660 seconds make 665,000 ms, which is recorded as the cap of 600,000.
    clock_.advance(std::chrono::minutes(11));
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"frontend_render_failed"})"), "null");
    EXPECT_EQ(on_disk().stage_elapsed_ms.at("frontend_render_failed"), 600000u);
    EXPECT_EQ(diagnostic_count("frontend render failed"), 1u);

    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    EXPECT_EQ(on_disk().outcome, StartupOutcome::kUiReady);
    EXPECT_EQ(diagnostic_count("ui_ready"), 1u);
    // Answered with null like the others, though nothing is recorded once ui_ready has ended the
    // start. The answer therefore does not tell whether a milestone was stored.
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"audio_ready"})"), "null");
    EXPECT_FALSE(on_disk().stage_elapsed_ms.contains("audio_ready"));
    EXPECT_EQ(diagnostic_count("audio_ready"), 0u);
  });
}

TEST_F(StatusCommandsTest, UiReadySchedulesMaintenanceOnceAndItHandsTheCoordinatorBack) {
  auto completion = counted_completion();
  manage(completion);
  in_launch([&] {
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    EXPECT_EQ(thread_starts_.load(), 1);
    // The maintenance runs on a thread of its own, so its end is polled for, with at least 20
    // seconds of sleep before giving up. The hold in the condition is a temporary and ends before
    // each sleep, leaving the thread free to take the coordinator.
    for (int i = 0; i < 20000 && hold(coordinator_->inner)->changing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(hold(coordinator_->inner)->changing);
    EXPECT_FALSE(hold(coordinator_->inner)->mutation_id.has_value());
  });
}

TEST_F(StatusCommandsTest, UiReadyAfterAutomaticRecoveryConfirmsItOnEveryCall) {
  manage(counted_completion());
  EXPECT_EQ(testing::run_in_child([&] {
              ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
              ::setenv(std::string(kRecoveryVariable).c_str(), "1", 1);
              // The variable must be set before the mode is decided, and the mode before the
              // launch begins. The assertion below ends the body early if the recovery was not
              // recognised, since the later checks would then not apply.
              decide_ui_rendering(std::nullopt, {});
              ASSERT_EQ(launch_mode().rendering_reason, UiRenderingReason::kAutomaticRecovery);
              configure_startup_records({&clock_, logs_});
              begin_startup_state();
              const auto registry = platform::app_registry_path(platform::Paths::from_process());
              ASSERT_TRUE(registry.has_value());
              const platform::RegistryValue one{std::uint32_t{1}};
              for (int call = 1; call <= 2; ++call) {
                SCOPED_TRACE(call);
                // With the file removed in each round, the two values can only be there if that
                // very call wrote them. A missing file is no error for remove, which covers the
                // first round.
                std::filesystem::remove(*registry);
                EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
                EXPECT_TRUE(on_disk().recovery_succeeded);
                const auto values = platform::read_registry(*registry);
                EXPECT_EQ(values.at(std::string(kUiHardwareAccelerationDisabled)), one);
                EXPECT_EQ(values.at(std::string(kUiSoftwareRenderingRecoverySucceeded)), one);
                // The confirmation is logged on both calls, giving 1 and then 2, while the
                // ui_ready line and the maintenance thread below stay at one.
                EXPECT_EQ(diagnostic_count("webview software recovery succeeded"), static_cast<std::size_t>(call));
              }
              EXPECT_EQ(diagnostic_count("ui_ready"), 1u);
              EXPECT_EQ(thread_starts_.load(), 1);
            }),
            0);
}

TEST_F(StatusCommandsTest, UiReadyDefersMaintenanceWhileTheRuntimeIsInUse) {
  manage(counted_completion());
  hold(coordinator_->inner)->users = 1;
  in_launch([&] {
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    hold(coordinator_->inner)->users = 0;
    // The skip lasts: the runtime is free now, but the second ui_ready does not schedule
    // maintenance either. This differs from a thread that failed to start, where a later ui_ready
    // tries again.
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    EXPECT_EQ(thread_starts_.load(), 0);
    EXPECT_FALSE(hold(coordinator_->inner)->changing);
  });
}

TEST_F(StatusCommandsTest, AMaintenanceThreadThatCannotStartLeavesTheRuntimeUsable) {
  manage(counted_completion(/*refuse=*/true));
  in_launch([&] {
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    // The mark is handed back, so runtime users are not refused as busy ...
    EXPECT_FALSE(hold(coordinator_->inner)->changing);
    EXPECT_FALSE(hold(coordinator_->inner)->mutation_id.has_value());
    // ... and a later ui_ready schedules again.
    EXPECT_EQ(answer_json("record_startup_milestone", R"({"milestone":"ui_ready"})"), "null");
    EXPECT_EQ(thread_starts_.load(), 2);
    EXPECT_FALSE(hold(coordinator_->inner)->changing);
  });
}

TEST_F(StatusCommandsTest, AClearOnlyReleasesTheMarkItsIdHolds) {
  {
    // The braces end this hold before the calls below need the same coordinator.
    auto mutation = hold(coordinator_->inner);
    mutation->changing = true;
    mutation->mutation_id = "other-change";
  }
  // A wrong id returns false and leaves the mark alone, so a change that finishes late cannot
  // release the mark of another.
  EXPECT_FALSE(clear_runtime_mutation(*coordinator_, "this-change"));
  EXPECT_TRUE(hold(coordinator_->inner)->changing);
  EXPECT_TRUE(clear_runtime_mutation(*coordinator_, "other-change"));
  EXPECT_FALSE(hold(coordinator_->inner)->changing);
}

// Builds a past launch that has not been reported yet. The fixed values, such as 1200 ms, reappear
// in the expected JSON, and tests change further fields on the returned value.
LaunchSummary launch(std::string id, std::string outcome, bool safe_mode = false) {
  LaunchSummary summary;
  summary.launch_id = std::move(id);
  summary.app_version = "1.4.0";
  summary.stage = "shell_visible";
  summary.outcome = std::move(outcome);
  summary.elapsed_ms = 1200;
  summary.ui_rendering_mode = "hardware";
  summary.safe_mode = safe_mode;
  summary.ended_at_unix_ms = 1'600'000'000'000;
  return summary;
}

TEST_F(StatusCommandsTest, StartupStatusCountsFailedStartsFromTheNewest) {
  struct Case {
    const char* name;
    std::vector<LaunchSummary> launches;  // oldest first
    std::uint64_t failed;
    bool previous_safe_mode;
  };
  // The count walks back from the newest launch and stops at the first that is not in_progress. In
  // the last case c counts, the quick exit of b stops the walk, and a is not reached, which gives
  // 1. The previous safe mode is true where the newest launch ran in safe mode.
  const Case cases[] = {
      {"none", {}, 0, false},
      {"newest ready", {launch("a", "in_progress"), launch("b", "in_progress"), launch("c", "ui_ready")}, 0, false},
      {"two newest failed", {launch("a", "ui_ready"), launch("b", "in_progress"), launch("c", "in_progress", true)}, 2, true},
      {"quick exit stops the count", {launch("a", "in_progress"), launch("b", "quick_exit"), launch("c", "in_progress")}, 1, false},
  };
  manage(std::make_shared<StartupCompletion>(StartupCompletion::Services{.renderer_reloads = [] { return 2u; }}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({&clock_, logs_});
                save_startup_history(logs_ / "startup-history.json", StartupHistory{1, c.launches});
                EXPECT_EQ(answer_json("get_startup_status"),
                          fmt::format(R"({{"safeMode":false,"safeModeReason":null,"safeModeEntryPath":null,)"
                                      R"("previousLaunchSafeMode":{},"consecutiveFailedStarts":{},"rendererReloads":2,)"
                                      R"("recoveredVoices":0,"recoveredSounds":0}})",
                                      c.previous_safe_mode, c.failed));
              }),
              0);
  }
}

// Without a reader of its own, the start-up status counts the reloads the web process failure
// handler started in this process; failures before "ui_ready" and past the limit start none.
TEST_F(StatusCommandsTest, StartupStatusCountsTheReloadsOfThisProcess) {
  manage(std::make_shared<StartupCompletion>());
  in_launch([&] {
    const auto reloads = [&] {
      const auto status = json(answer_json("get_startup_status"));
      // A missing key becomes 99, which the checks for 0 and 1 cannot match, instead of throwing
      // inside the child.
      return status.contains("rendererReloads") ? status.at("rendererReloads").get<std::uint32_t>() : 99u;
    };
    EXPECT_EQ(reloads(), 0u);
    EXPECT_EQ(on_webview_process_failed(kWebviewRenderProcessExited), ProcessFailureResponse::kNothing);
    EXPECT_EQ(reloads(), 0u) << "a failure during the start is not repaired by a reload";
    ASSERT_TRUE(record_startup_stage("ui_ready"));
    EXPECT_EQ(on_webview_process_failed(kWebviewRenderProcessUnresponsive), ProcessFailureResponse::kReload);
    EXPECT_EQ(reloads(), 1u);
    // With the one above this makes five failures after ui_ready. The check below reaches the
    // limit only while kMaxRendererReloads is at most 5.
    for (int failure = 0; failure < 4; ++failure) (void)on_webview_process_failed(kWebviewRenderProcessExited);
    EXPECT_EQ(reloads(), kMaxRendererReloads);
  });
}

TEST_F(StatusCommandsTest, PreviousFailureIsTheNewestUnreportedLaunchThatNeverGotReady) {
  manage(std::make_shared<StartupCompletion>());
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({&clock_, logs_});
              auto older = launch("older", "in_progress");
              older.ui_rendering_mode = "software";
              auto reported = launch("reported", "quick_exit");
              reported.reported = true;
              // The newest launch got ready and the middle one is already reported, so the search
              // goes on to the oldest. Unlike the count of failed starts, it is not stopped by a
              // ready launch.
              save_startup_history(logs_ / "startup-history.json",
                                   StartupHistory{1, {older, reported, launch("newest", "ui_ready")}});
              // Started inside the child because threads do not survive a fork. context_ gets a
              // bare pointer, so this local must live until the last command has been answered.
              auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 1});
              ASSERT_TRUE(runtime.has_value());
              context_.runtime = runtime->get();
              EXPECT_EQ(answer_json("get_previous_startup_failure"),
                        R"({"launchId":"older","appVersion":"1.4.0","stage":"shell_visible","outcome":"in_progress",)"
                        R"("elapsedMilliseconds":1200,"uiRenderingMode":"software","recoveryAttempted":false,)"
                        R"("recoverySucceeded":false})");
              EXPECT_EQ(answer_json("acknowledge_previous_startup_failure", R"({"launchId":"older"})"), "true");
              // The acknowledged launch is now skipped as well and none is left, so the answer is
              // null.
              EXPECT_EQ(answer_json("get_previous_startup_failure"), "null");
            }),
            0);
}

TEST_F(StatusCommandsTest, StartupStatusTellsHowSafeModeWasEntered) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool from_shortcut;
    std::vector<LaunchSummary> launches;
    const char* want_prefix;
  };
  // A shortcut matters only together with the switch: the last case comes from one but starts
  // normally, so its path is null. Two launches in a row left in_progress are enough for automatic
  // safe mode with no switch.
  const Case cases[] = {
      {"switch from a shortcut", {"--safe-mode"}, true, {},
       R"({"safeMode":true,"safeModeReason":"argument","safeModeEntryPath":"shortcut",)"},
      {"switch from the menu", {"--safe-mode", "--safe-mode-entry=menu"}, false, {},
       R"({"safeMode":true,"safeModeReason":"argument","safeModeEntryPath":"menu",)"},
      {"crash loop", {}, false, {launch("a", "in_progress"), launch("b", "in_progress")},
       R"({"safeMode":true,"safeModeReason":"automatic","safeModeEntryPath":"automatic",)"},
      {"normal start", {}, true, {}, R"({"safeMode":false,"safeModeReason":null,"safeModeEntryPath":null,)"},
  };
  manage(std::make_shared<StartupCompletion>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_in_child([&] {
                ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
                ::unsetenv(std::string(kRecoveryVariable).c_str());
                // GLib sets these two variables for programs started from a desktop file. The
                // process id tells whether they were meant for this process or inherited from a
                // parent, so it has to be the child's own and is set here, inside the child.
                if (c.from_shortcut) {
                  ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/daze.marlquist.app.desktop", 1);
                  ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
                } else {
                  ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
                }
                configure_startup_records({&clock_, logs_});
                // Must be on disk before program_entry runs, because the crash loop case is
                // recognised from it.
                save_startup_history(logs_ / "startup-history.json", StartupHistory{1, c.launches});
                std::vector<std::string> command_line{"kivo-daze"};
                command_line.insert(command_line.end(), c.arguments.begin(), c.arguments.end());
                ProcessRoles roles;
                // The status is asked for from inside the application role, at which point
                // program_entry has settled the mode.
                roles.application_run = [&] {
                  const std::string status = answer_json("get_startup_status");
                  EXPECT_EQ(status.rfind(c.want_prefix, 0), 0u) << status;
                  // Turns failed checks into a non-zero result of the role, as they happen in the
                  // child and not in the parent.
                  return ::testing::Test::HasFailure() ? 1 : 0;
                };
                program_entry(std::move(command_line), std::move(roles));
              }),
              0);
  }
}

TEST_F(StatusCommandsTest, AcknowledgeMarksOnceAndAlwaysRewritesTheHistory) {
  manage(counted_completion());
  EXPECT_EQ(testing::run_in_child([&] {
              configure_startup_records({&clock_, logs_});
              const auto file = logs_ / "startup-history.json";
              std::vector<LaunchSummary> seven;
              // Seven launches named launch-0 to launch-6, oldest first, two more than the history
              // keeps.
              for (int i = 0; i < 7; ++i) seven.push_back(launch(fmt::format("launch-{}", i), "in_progress"));
              // Written raw: the file holds more than the history keeps.
              StartupHistory history{1, seven};
              testing::write_text(file, write_startup_history(history));
              // The unknown id marks nothing and answers false, yet reading the file back gives 5
              // launches instead of 7.
              EXPECT_EQ(answer_json("acknowledge_previous_startup_failure", R"({"launchId":"unknown"})"), "false");
              EXPECT_EQ(load_startup_history(file).launches.size(), 5u);
              // launch-6 is the newest, so it is still there after the cut, as the last entry.
              // Marking it again below changes nothing and answers false.
              EXPECT_EQ(answer_json("acknowledge_previous_startup_failure", R"({"launchId":"launch-6"})"), "true");
              EXPECT_TRUE(load_startup_history(file).launches.back().reported);
              EXPECT_EQ(answer_json("acknowledge_previous_startup_failure", R"({"launchId":"launch-6"})"), "false");
            }),
            0);
}

}  // namespace kivo::app::status_commands_test
