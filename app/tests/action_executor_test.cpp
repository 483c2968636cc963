// The one control-action executor on the live session's state without devices: volumes and their
// saves on a manual clock, validation, the bypass's deferred audio start, the soundboard stops,
// noise suppression, the monitor jobs and the control server's task bodies.

#include "app/control/control_server/action_executor.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/tests/control_test_support.h"

namespace kivo::app::action_executor_test {
namespace {

using namespace control_testing;
using std::chrono::milliseconds;

// Text that does not parse is recorded as a non-fatal failure with the JSON printed, and a default
// action is returned, so a typo in a test never leads to reading an empty result.
ControlAction action_of(std::string_view json) {
  auto action = ControlAction::from_text(json);
  EXPECT_TRUE(action.has_value()) << json;
  return action.value_or(ControlAction{});
}

// Wires one services_ object to real live, soundboard and situation state, while audio start and
// monitor routing are stubs that only count, record or fail. Tests act through the free functions
// under test and then read the state, the events and the config file on disk.
class ActionExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known starting value: the noise suppression test counts on its first toggle turning the
    // setting on.
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
    services_.control.clock = state_clock_;
    services_.control.live = live_;
    services_.control.paths = folder_.paths();
    services_.control.events = events_.sink();
    // A plain pointer, with persistence_ remaining the owner. A test may set it to null to run
    // actions without any save.
    services_.control.persistence = persistence_.get();
    services_.soundboard = &soundboard_;
    services_.situations = &situations_;
    // Clears the deferred flag as well as counting, so a test that wants another start has to set
    // the flag again.
    services_.start_audio = [this]() -> std::expected<std::string, std::string> {
      ++audio_starts_;
      live_->state().audio_start_deferred.store(false);
      return std::string("started");
    };
    // The request is recorded before the failure is considered, so a job that fails still shows
    // what it asked for.
    services_.monitor_route = [this](MonitorRequest request, const std::atomic<bool>*) -> ControlOutcome {
      monitor_requests_.push_back(request);
      if (monitor_failure_) return std::unexpected(*monitor_failure_);
      return {};
    };
  }
  // Reads the file afresh on each call, so it shows what was saved and not what is live.
  AppConfig config() const { return read_app_config_locked(folder_.paths()); }
  // Lets a waiting persistence pass reach its 400 ms.
  bool pass_time() {
    // Time may move only once the pass is waiting. An advance made earlier would be lost on it,
    // and it would then wait for a delay that nobody advances. A return of true means the wait has
    // ended, not that the file is already written.
    if (!eventually([&] { return clock_.waiter_count() == 1; })) return false;
    clock_.advance(kControllerPersistDelay);
    return eventually([&] { return clock_.waiter_count() == 0; });
  }

  // Members are built in declaration order, so control_state_at_launch() runs before the live
  // voice and the persistence are made.
  const base::Clock* state_clock_ = &control_state_at_launch();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  TempDataFolder folder_;
  // The manual clock drives the persistence and the soundboard, not services_.control.clock, which
  // gets state_clock_. It is declared before both users so that it exists when they are built and
  // is destroyed after them.
  base::ManualClock clock_;
  Events events_;
  std::unique_ptr<ControllerPersistence> persistence_ =
      std::make_unique<ControllerPersistence>(live_->state().live_parameters, control_testing::control_switching(), folder_.paths(), clock_);
  SoundboardState soundboard_{clock_};
  SituationState situations_;
  ControlActionServices services_;
  int audio_starts_ = 0;
  std::vector<MonitorRequest> monitor_requests_;
  // When set, the monitor stub returns this text as its error; while empty, routing succeeds.
  std::optional<std::string> monitor_failure_;
};

TEST_F(ActionExecutorTest, VolumesStayWithinTheirBoundsAndAskForTheirOwnSave) {
  struct Case {
    const char* name;
    const char* action;
    std::uint32_t voice_before;
    std::uint32_t monitor_before;
    std::uint32_t voice_after;
    std::uint32_t monitor_after;
    // Which save the case expects: 1 is compared with kPersistVoiceVolume, and the other value, 2,
    // selects the monitor checks.
    std::uint32_t bits;
  };
  // Adjustments clamp instead of failing: voice 390 + 50 gives 400, not 440, and monitor 190 + 50
  // gives 200. Downwards, 10 - 50 gives 0, where plain unsigned arithmetic would wrap to a huge
  // volume.
  const Case cases[] = {
      {"adjust voice up to the top", R"({"action":"adjust_voice_volume","delta":50})", 390, 77, 400, 77, 1},
      {"adjust voice down to zero", R"({"action":"adjust_voice_volume","delta":-50})", 10, 77, 0, 77, 1},
      {"adjust monitor up to the top", R"({"action":"adjust_monitor_volume","delta":50})", 66, 190, 66, 200, 2},
      {"adjust monitor down to zero", R"({"action":"adjust_monitor_volume","delta":-200})", 66, 20, 66, 0, 2},
      {"set voice to the limit", R"({"action":"set_voice_volume","percent":400})", 66, 77, 400, 77, 1},
      {"set monitor", R"({"action":"set_monitor_volume","percent":150})", 66, 77, 66, 150, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().live_parameters->set(&LiveParameters::output_volume_percent, c.voice_before);
    live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, c.monitor_before);
    // Drops events left from earlier steps, so the comparison below sees this action's single
    // event.
    events_.take();
    ASSERT_TRUE(perform_control_action(services_, action_of(c.action)).has_value());
    EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, c.voice_after);
    EXPECT_EQ(live_->state().live_parameters->current().monitor_volume_percent, c.monitor_after);
    EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
    ASSERT_TRUE(pass_time());
    // Polled because the end of the wait comes before the write, so the file may lag behind
    // pass_time() for a moment.
    ASSERT_TRUE(eventually([&] {
      const AppConfig saved = config();
      return c.bits == kPersistVoiceVolume ? saved.audio.output_volume_percent == c.voice_after
                                           : saved.audio.monitor_volume_percent == c.monitor_after;
    }));
    // Only the changed volume is written: the other one keeps what the file had.
    const AppConfig saved = config();
    // The untouched volume is live at 77 or 66. A pass that saved both would put that number in
    // the file, and the inequality would fail.
    if (c.bits == kPersistVoiceVolume) {
      EXPECT_NE(saved.audio.monitor_volume_percent, c.monitor_after);
    } else {
      EXPECT_NE(saved.audio.output_volume_percent, c.voice_after);
    }
    std::error_code ignored;
    // Each case starts without a config file; a volume saved by the previous case could otherwise
    // satisfy or spoil the next checks. The error code overload keeps a failed removal from
    // throwing.
    std::filesystem::remove(config_path(folder_.paths()), ignored);
  }
}

// Four threads of 50 steps of 1 must end at exactly 200. Two threads that read the same old value
// would lose a step, so reading, adding and storing have to act as one. The total stays below the
// limit of 400, where clamping could hide a miscount.
TEST_F(ActionExecutorTest, ConcurrentAdjustmentsLoseNoStep) {
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 0);
  // Without persistence the actions touch only the live value, and no save is left waiting on the
  // manual clock.
  services_.control.persistence = nullptr;
  const ControlAction up = action_of(R"({"action":"adjust_voice_volume","delta":1})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed assertion inside the lambda ends only that thread's loop; the others run on and
      // are still joined.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(perform_control_action(services_, up).has_value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 200u);
}

TEST_F(ActionExecutorTest, AnInvalidActionChangesNothingAnnouncesNothingAndReleasesTheLease) {
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 120);
  // Takes the one voice switch slot, so the acquire at the end can succeed only if the refused
  // action gave it back.
  auto lease = VoiceSwitchLease::acquire(control_testing::control_switching()->voice_switch_slot);
  ASSERT_TRUE(lease.has_value());
  // 401 is one above the voice limit. The text still parses, so the refusal comes from performing
  // the action, and a set out of range is refused where an adjustment would be clamped.
  auto refused = perform_control_action(services_, action_of(R"({"action":"set_voice_volume","percent":401})"),
                                        std::move(*lease));
  EXPECT_EQ(refused.error(), kControlActionInvalidText);
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 120u);
  EXPECT_TRUE(events_.take().empty());
  // No waiter on the clock means that no save was scheduled for the refused change.
  EXPECT_EQ(clock_.waiter_count(), 0u);
  EXPECT_TRUE(VoiceSwitchLease::acquire(control_testing::control_switching()->voice_switch_slot).has_value());
}

TEST_F(ActionExecutorTest, BypassStartsTheDeferredAudioWhenItLetsTheVoiceThrough) {
  struct Case {
    const char* action;
    bool bypass_before;
    bool bypass_after;
    // Expected calls of the start_audio stub. Setting bypass on starts nothing and setting it off
    // starts the audio once, while a toggle starts deferred audio in both directions.
    int starts;
  };
  const Case cases[] = {
      {R"({"action":"set_bypass","enabled":true})", false, true, 0},
      {R"({"action":"set_bypass","enabled":false})", true, false, 1},
      {R"({"action":"toggle_bypass"})", true, false, 1},
      {R"({"action":"toggle_bypass"})", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.bypass_before ? " from on" : " from off"));
    live_->state().passthrough_active->store(c.bypass_before);
    // Both flags are set again for each case, because the action changes the bypass and the stub
    // clears the deferral.
    live_->state().audio_start_deferred.store(true);
    audio_starts_ = 0;
    events_.take();
    auto done = perform_control_action(services_, action_of(c.action));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(live_->state().passthrough_active->load(), c.bypass_after);
    EXPECT_EQ(audio_starts_, c.starts);
    const std::vector<std::string> heard = events_.take();
    ASSERT_FALSE(heard.empty());
    // Only the last event is fixed; a case may announce other things before it.
    EXPECT_EQ(heard.back(), "control-state-changed");
  }
  // A client's bypass change never starts audio itself (the control server resumes it).
  live_->state().audio_start_deferred.store(true);
  audio_starts_ = 0;
  ASSERT_TRUE(perform_control_adjustment(services_, action_of(R"({"action":"toggle_bypass"})")).has_value());
  EXPECT_EQ(audio_starts_, 0);
}

TEST_F(ActionExecutorTest, SoundboardStopsSucceedWithNothingPlayingAndAFailureAnnouncesNothing) {
  for (const char* action : {R"({"action":"stop_sound","id":"user-nobody"})", R"({"action":"stop_sounds"})"}) {
    SCOPED_TRACE(action);
    events_.take();
    ASSERT_TRUE(perform_control_action(services_, action_of(action)).has_value());
    EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
  }
  // The generation stands at 1 after the two stops, so they did not each raise it.
  EXPECT_EQ(soundboard_.stop_generation.load(), 1u);

  // Unlike a sound id that is not playing, an unknown situation is an error, and no state change
  // is announced for it.
  auto unknown = perform_control_action(services_, action_of(R"({"action":"stop_situation","id":"nowhere"})"));
  EXPECT_EQ(unknown.error(), "Situation not found.");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(ActionExecutorTest, NoiseSuppressionToggledTwiceEndsAsItWasAndIsWrittenEachTime) {
  const ControlAction toggle = action_of(R"({"action":"toggle_noise_suppression"})");
  ASSERT_TRUE(perform_control_action(services_, toggle).has_value());
  EXPECT_TRUE(live_->state().live_parameters->current().noise_suppression);
  // Read at once, without moving the clock: this setting is on disk by the time the action
  // returns, unlike the volumes with their delayed save.
  EXPECT_TRUE(config().audio.neural_denoise_enabled);
  ASSERT_TRUE(perform_control_action(services_, toggle).has_value());
  EXPECT_FALSE(live_->state().live_parameters->current().noise_suppression);
  EXPECT_FALSE(config().audio.neural_denoise_enabled);
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"control-state-changed", "control-state-changed"}));
}

TEST_F(ActionExecutorTest, AMonitorShortcutIsRefusedWhileTheLastOneRunsAndAFailedJobIsReported) {
  ControlActionRuntime runtime(live_->state().live_parameters, control_testing::control_switching(), folder_.paths(), clock_);
  // Setting the flag by hand stands in for a job that is still running. The refusal has to come
  // before the route is called, hence the empty request list.
  runtime.monitor_job->store(true);
  auto refused = run_shortcut_control_action(services_, runtime, action_of(R"({"action":"toggle_monitor"})"));
  EXPECT_EQ(refused.error(), kMonitorRouteBusy);
  EXPECT_TRUE(monitor_requests_.empty());

  runtime.monitor_job->store(false);
  monitor_failure_ = "[MONITOR_OPEN_FAILED] The headphones could not be opened.";
  // Success here means only that the job was started. Its failure arrives later as an event, not
  // through this result.
  ASSERT_TRUE(run_shortcut_control_action(services_, runtime, action_of(R"({"action":"set_monitor","enabled":true})"))
                  .has_value());
  // The cleared flag marks the end of the job. The requests and events are read right after it
  // without more waiting, so the job must have reported before it clears the flag.
  ASSERT_TRUE(eventually([&] { return !runtime.monitor_job->load(); }));
  EXPECT_EQ(monitor_requests_, std::vector<MonitorRequest>{MonitorRequest::kOn});
  EXPECT_EQ(events_.take(), std::vector<std::string>{"control-action-error"});
}

TEST_F(ActionExecutorTest, TheMonitorJobClearsItsFlagAfterASuccessToo) {
  // The job is called directly on this thread with the flag already raised, as it would be for a
  // running job. Success clears it and sends no event.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  run_monitor_control_job(services_, MonitorControlJob{MonitorRequest::kToggle, nullptr, flag});
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(ActionExecutorTest, TheVoiceTaskReportsReleasesItsGuardAndAnnounces) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{"success", std::nullopt}, Case{"failure", std::string("[CONTROL_VOICE_MISSING] gone")}}) {
    SCOPED_TRACE(c.name);
    bool had_lease = false;
    // The lease is taken by value, so it ends with the stub and frees the slot. The lambda refers
    // to locals of this loop pass and is therefore replaced on each pass.
    services_.select_voice = [&](const VoiceTarget&, std::optional<VoiceSwitchLease> lease) -> ControlOutcome {
      had_lease = lease.has_value();
      if (c.failure) return std::unexpected(*c.failure);
      return {};
    };
    const VoiceTarget target{VoiceTarget::Kind::kDsp, "warm-room"};
    // The selection begins before the task exists, and its guard then moves into the task. Events
    // sent by the beginning are dropped below, so that only the task's own are checked.
    auto guard = begin_voice_selection(*services_.control.live, events_.sink(), target);
    ASSERT_TRUE(guard.has_value());
    events_.take();
    std::optional<ControlOutcome> reported;
    control_perform_action_task(services_, ControlVoiceTask{ControlAction{ControlAction::SelectVoice{target}},
                                                            std::move(*guard),
                                                            [&](const ControlOutcome& o) { reported = o; }});
    EXPECT_TRUE(had_lease);
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->has_value(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(reported->error(), *c.failure);
    }
    // The busy flag, the pending voice and the switch slot must all be free again after a failure
    // as well as a success; one left behind would still mark a selection as under way.
    EXPECT_FALSE(control_testing::control_switching()->voice_activation_busy.load());
    EXPECT_FALSE(hold(services_.control.live->state().pending_voice->record)->has_value());
    const std::vector<std::string> heard = events_.take();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "control-state-changed");
    EXPECT_TRUE(VoiceSwitchLease::acquire(control_testing::control_switching()->voice_switch_slot).has_value());
  }
}

TEST_F(ActionExecutorTest, TheResumeTaskStartsTheAudioReportsSuccessAndAnnounces) {
  live_->state().audio_start_deferred.store(true);
  std::optional<ControlOutcome> reported;
  // The task runs on this thread, so the start count, the report and the event can be checked
  // without waiting.
  control_resume_audio_task(services_, [&](const ControlOutcome& o) { reported = o; });
  EXPECT_EQ(audio_starts_, 1);
  ASSERT_TRUE(reported.has_value());
  EXPECT_TRUE(reported->has_value());
  EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
}

TEST_F(ActionExecutorTest, TheAdjustmentRunsOnlyItsOwnActions) {
  // 50 percent is within range and perform_control_action accepts this kind of action, so the
  // refusal is about the kind and not the value.
  auto refused = perform_control_adjustment(services_, action_of(R"({"action":"set_voice_volume","percent":50})"));
  EXPECT_EQ(refused.error(), kControlActionInvalidText);
  // A validity flag of false marks a request that has been overtaken. The pitch action is accepted
  // by kind, which is why the error is the cancelled text and not the invalid one.
  SwitchValidity superseded = std::make_shared<std::atomic<bool>>(false);
  auto cancelled =
      perform_control_adjustment(services_, action_of(R"({"action":"set_pitch_shift","semitones":2})"), superseded);
  EXPECT_EQ(cancelled.error(), kVoiceActivationCancelledText);
}

}  // namespace
}  // namespace kivo::app::action_executor_test
