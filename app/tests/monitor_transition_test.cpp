// Hear Yourself switched from outside the audio thread, on the virtual host and the session's
// manual clock: a stand-in audio thread commits or fails each staged transition as a script says,
// so the requester's waits, its one retry, the save with its restore and the user's sentences are
// seen without devices opening. The volume appliers' clamps ride along.
#include "app/live/voice_session/monitor_transition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/volume_appliers.h"
#include "app/tests/voice_session_test_support.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::app::monitor_transition_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

// Used both for the virtual output and for the requests, since the cases choose the device by name
// without an id.
constexpr std::string_view kHeadphones = "Kivo Test Headphones";

// What the stand-in audio thread does with the next staged transition.
struct Step {
  std::chrono::milliseconds advance{0};  // the clock moved on before the answer
  std::optional<std::string> fail_code{};  // none: commit
  bool ignore = false;                   // no answer at all
};

// Plays the audio thread: answers each new generation with the next step of its script, and moves
// the clock on while the requester pauses between two attempts.
class StandInAudioThread {
 public:
  // Starts from the generation already published, so just the transitions staged after
  // construction are answered. In DisablingWhatIsAlreadyDisabledStagesNothing the route has been
  // through a transition by then, and that one must not use up a step.
  StandInAudioThread(MonitorRouteState& route, std::vector<Step> script)
      : route_(route), script_(script.begin(), script.end()), seen_(route.published_generation.load()),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  // Asks for the stop; the join follows when thread_ is destroyed, ahead of the other members
  // because it is declared last.
  ~StandInAudioThread() { thread_.request_stop(); }

  std::size_t answered() const { return answered_.load(); }

 private:
  // Polls in real time, because the manual clock stands still unless someone moves it. While
  // nothing new is staged after a failure, it moves that clock in steps of 50 ms, which carries
  // the requester through its pause before the retry.
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::uint64_t generation = route_.published_generation.load();
      if (generation != seen_) {
        // Set before answering, so an ignored transition is not offered again on the next turn.
        seen_ = generation;
        answer(generation);
      } else if (pausing_ && std::chrono::steady_clock::now() - failed_at_ > 20ms &&
                 session_clock().waiter_count() > 0) {
        // The requester has long left its wait for the outcome: it pauses before its retry.
        session_clock().advance(50ms);
      }
      std::this_thread::sleep_for(200us);
    }
  }

  // Uses up one step for each ticket. With the script at its end the transition gets no answer and
  // is not counted.
  void answer(std::uint64_t generation) {
    auto ticket = route_.pending_ticket(generation);
    if (!ticket || script_.empty()) return;
    const Step step = script_.front();
    script_.pop_front();
    // Counted before the answer is given, so once the requester has its outcome the count already
    // includes this attempt. Ignored steps count too.
    ++answered_;
    if (step.ignore) return;
    // The clock moves before the transition is settled, so the requester finds this time already
    // spent when it weighs a retry.
    if (step.advance.count() > 0) session_clock().advance(step.advance);
    if (step.fail_code) {
      pausing_ = true;
      failed_at_ = std::chrono::steady_clock::now();
      route_.fail_transition(generation, *step.fail_code);
    } else {
      // After a commit there is no retry to help along, so the clock is left to the test.
      pausing_ = false;
      route_.commit_transition(*ticket);
    }
  }

  MonitorRouteState& route_;
  std::deque<Step> script_;
  std::uint64_t seen_;
  bool pausing_ = false;
  std::chrono::steady_clock::time_point failed_at_{};
  std::atomic<std::size_t> answered_{0};
  // Declared last so that the thread starts once the members above are initialised, since run()
  // uses them at once.
  std::jthread thread_;
};

class MonitorTransitionTest : public audio::testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice();
    host_.set_default_input(add_input("Mic", 48000, 1, pa::SampleFormat::kF32));
    add_output(std::string(kHeadphones), 48000, 2, pa::SampleFormat::kF32);
    add_output("Speakers", 48000, 2, pa::SampleFormat::kF32);
    *hold(testing::session_routing()->audio_host) = shared_host();
    folder_ = fs::temp_directory_path() / ("kivo-monitor-transition-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    platform::PathEnvironment environment;
    // Data and configuration both point into the temporary folder, so the cases do not touch the
    // settings of whoever runs them.
    environment.xdg_data_home = folder_.string();
    environment.xdg_config_home = folder_.string();
    paths_.emplace(environment);
    // Creates the parent folder alone. The settings file stays absent, which lets a case tell
    // "nothing was saved" from whether it exists.
    fs::create_directories(config_path(*paths_).parent_path());
  }
  // Resets the running flag and the recording slot, which cases leave set, and deletes the folder
  // with any settings saved in it.
  void TearDown() override {
    live_->state().audio_running->store(false);
    *hold(*live_->state().studio_recording) = std::nullopt;
    fs::remove_all(folder_);
    VirtualRigTest::TearDown();
  }

  // Runs the whole change on the calling thread and returns once it is settled or refused. With
  // audio running, a staged transition therefore needs a StandInAudioThread, or a second thread
  // that moves the clock.
  std::expected<MonitorRouteStatus, std::string> change(std::optional<MonitorDeviceChoice> choice,
                                                        MonitorSwitchMode mode = MonitorSwitchMode::kOn,
                                                        const std::atomic<bool>* revoked = nullptr) {
    return transition_monitor_route(testing::session_devices(), *live_, *clock_, *paths_, events_.sink(), choice, mode,
                                    revoked);
  }
  static MonitorDeviceChoice headphones(bool enabled = true) {
    return {std::string(kHeadphones), std::nullopt, enabled};
  }
  // Reads the file again on each call, so the checks see what was saved and not what is held in
  // memory.
  AppConfig saved() { return AppConfig::load_from(config_path(*paths_)); }
  MonitorRouteState& route() { return *live_->state().monitor_route; }

  const base::Clock* clock_ = nullptr;

  std::shared_ptr<LiveVoice> live_;
  fs::path folder_;
  std::optional<platform::Paths> paths_;
  testing::EventRecorder events_;
};

TEST_F(MonitorTransitionTest, RefusalsBeforeAnythingIsStagedAreReturnedAsTheyAreWithoutAnEvent) {
  {
    SCOPED_TRACE("GateHeld");
    // Holds the gate until the end of this block, so the change finds another route operation
    // under way.
    auto held = testing::session_routing()->audio_route_gate->try_begin(AudioRouteOperation::kSetDevices);
    ASSERT_TRUE(held.has_value());
    const auto refused = change(headphones());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("[AUDIO_ROUTE_BUSY][ERROR_DETAIL=set_devices_")) << refused.error();
  }
  {
    SCOPED_TRACE("RevokedClient");
    const std::atomic<bool> revoked{true};
    EXPECT_EQ(change(headphones(), MonitorSwitchMode::kOn, &revoked).error(), "[CONTROL_REVOKED] This connection was removed.");
  }
  {
    SCOPED_TRACE("ToggleWithNoDeviceConfigured");
    // No choice is passed and no device has been saved, so the toggle has nothing it could switch
    // on.
    const auto refused = change(std::nullopt, MonitorSwitchMode::kToggle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "[MONITOR_DEVICE_REQUIRED] Choose an output before enabling Hear Yourself");
  }
  {
    SCOPED_TRACE("StudioRecordingWhileAudioIsStopped");
    *hold(*live_->state().studio_recording) = "/tmp/take.wav";
    // Audio is stopped, so enabling would have to start it. With a recording path set, the change
    // comes back with the start failure and the running flag stays false.
    EXPECT_EQ(change(headphones()).error(), kMonitorAudioStartFailedText);
    EXPECT_FALSE(live_->state().audio_running->load());
  }
  // Checked once for all four refusals: generation 0 is that of a route on which no transition was
  // ever begun.
  EXPECT_EQ(route().status().generation, 0u);
  EXPECT_TRUE(events_.take_names().empty());
  EXPECT_FALSE(fs::exists(config_path(*paths_)));
}

TEST_F(MonitorTransitionTest, DisablingWhatIsAlreadyDisabledStagesNothing) {
  const auto status = change(headphones(false));
  ASSERT_TRUE(status.has_value()) << status.error();
  // The first disable records the device (audio stopped: saved, then recorded without the audio thread).
  EXPECT_EQ(status->phase, MonitorRoutePhase::kDisabled);
  EXPECT_EQ(saved().audio.monitor_device, std::string(kHeadphones));
  const std::uint64_t generation = route().status().generation;

  live_->state().audio_running->store(true);
  // The script is empty on purpose: a transition staged by mistake would raise the generation
  // compared below and would not be committed.
  StandInAudioThread audio_thread(route(), {});
  const auto again = change(headphones(false));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(route().status().generation, generation);
  // Both calls announce themselves, including the second one that staged nothing.
  EXPECT_EQ(events_.take_names(), (std::vector<std::string>{"control-state-changed", "control-state-changed"}));
}

TEST_F(MonitorTransitionTest, AVerifiedRouteIsSavedAndAFailedOneIsTheUsersSentence) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::optional<std::string> error;
    std::size_t attempts;
  };
  // A change has 15 s in all. A first attempt that uses 11250 ms leaves 3750 ms and is still
  // retried; 11251 ms leaves 3749 ms and is not. The cases without a retry that have a second Step
  // keep it as a trap: a wrong retry would commit and raise the count to 2.
  const Case cases[] = {
      {"Committed", {Step{}}, std::nullopt, 1},
      {"NoDeviceNameReachedTheAudioThread",
       {Step{.fail_code = "MONITOR_DEVICE_REQUIRED"}},
       "[MONITOR_DEVICE_REQUIRED] Monitor candidate was not activated",
       1},
      {"OpenFailedThenCommittedOnTheRetry", {Step{.fail_code = "MONITOR_OPEN_FAILED"}, Step{}}, std::nullopt, 2},
      {"RetryWithExactlyEnoughTimeLeft",
       {Step{.advance = 11250ms, .fail_code = "MONITOR_START_TIMEOUT"}, Step{.fail_code = "MONITOR_START_TIMEOUT"}},
       "[MONITOR_START_TIMEOUT] Those headphones didn't start playing. If they are wireless, make sure they are on "
       "and connected, then try Hear Yourself again.",
       2},
      {"NoRetryWithLessLeft",
       {Step{.advance = 11251ms, .fail_code = "MONITOR_START_TIMEOUT"}, Step{}},
       "[MONITOR_START_TIMEOUT] Those headphones didn't start playing. If they are wireless, make sure they are on "
       "and connected, then try Hear Yourself again.",
       1},
      {"NotFoundIsNotRetried",
       {Step{.fail_code = "MONITOR_DEVICE_NOT_FOUND"}, Step{}},
       "[MONITOR_DEVICE_NOT_FOUND] Monitor candidate was not activated",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().monitor_route = std::make_shared<MonitorRouteState>(*clock_);
    fs::remove(config_path(*paths_));
    live_->state().audio_running->store(true);
    // Destroyed at the end of each turn, so its thread has ended before the next case replaces the
    // route.
    StandInAudioThread audio_thread(route(), c.script);
    const auto result = change(headphones());
    EXPECT_EQ(audio_thread.answered(), c.attempts);
    // One event for each change, whether it succeeded, failed or needed two attempts.
    EXPECT_EQ(events_.take_names(), std::vector<std::string>{"control-state-changed"});
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      // The device is saved after the route is verified, so a failed change leaves no file behind.
      EXPECT_FALSE(fs::exists(config_path(*paths_)));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->phase, MonitorRoutePhase::kActive);
    EXPECT_EQ(result->active_device, std::string(kHeadphones));
    EXPECT_EQ(saved().audio.monitor_device, std::string(kHeadphones));
  }
}

TEST_F(MonitorTransitionTest, ATransitionNobodyAnswersTimesOutAfterFifteenSeconds) {
  live_->state().audio_running->store(true);
  // Takes the ticket but settles nothing, so time alone can end the wait.
  StandInAudioThread audio_thread(route(), {Step{.ignore = true}});
  std::optional<std::expected<MonitorRouteStatus, std::string>> result;
  std::thread requester([&] { result = change(headphones()); });
  // The stand-in never waits on the clock, so the requester is its only waiter.
  EXPECT_TRUE(session_clock().wait_for_waiter_count(1, 20s)) << "the requester never waited";
  session_clock().advance(14999ms);
  // Real time for a requester woken too early to finish and be noticed; at 14999 ms it still has 1
  // ms to wait.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(result.has_value());
  // Brings the clock to exactly 15000 ms, which is enough: the deadline itself counts as reached.
  session_clock().advance(1ms);
  requester.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(),
            "[MONITOR_TIMEOUT] Those headphones took too long to respond. Your previous Hear Yourself setup is "
            "unchanged.");
  // Nobody else answered the ticket, so the requester itself settled it as failed; the route is
  // not left in its opening phase.
  EXPECT_EQ(route().status().phase, MonitorRoutePhase::kFailed);
  EXPECT_EQ(route().status().failure_code, "MONITOR_TIMEOUT");
}

TEST_F(MonitorTransitionTest, AFailedSaveRestoresThePreviousRoute) {
  struct Case {
    const char* name;
    // The answer to the second transition, the one that puts the previous route back.
    Step restore;
    std::string error;
  };
  const Case cases[] = {
      {"Restored", Step{},
       "[MONITOR_SAVE_FAILED] Kivo Daze could not save that Hear Yourself setup. Your previous setup was restored."},
      {"RestoreFailed", Step{.fail_code = "MONITOR_OPEN_FAILED"},
       "[MONITOR_RECOVERY_FAILED] Kivo Daze could not restore the previous Hear Yourself setup. Turn Hear Yourself "
       "off, refresh devices, and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().monitor_route = std::make_shared<MonitorRouteState>(*clock_);
    live_->state().audio_running->store(true);
    // remove_all rather than remove, as it copes with a file, a folder or nothing at that path.
    fs::remove_all(config_path(*paths_));
    fs::create_directories(config_path(*paths_));  // a folder where the settings file goes: no save
    // The first step commits the headphones. The save then fails, and the second step answers the
    // restoring transition.
    StandInAudioThread audio_thread(route(), {Step{}, c.restore});
    const auto result = change(headphones());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(audio_thread.answered(), 2u);
    const MonitorRouteStatus status = route().status();
    // The previous route was that of a fresh state, switched off, so the restore asks for disabled
    // whether or not it then succeeds.
    EXPECT_EQ(status.requested_enabled, false);
    EXPECT_EQ(status.phase, c.restore.fail_code ? MonitorRoutePhase::kFailed : MonitorRoutePhase::kDisabled);
    fs::remove_all(config_path(*paths_));
  }
}

TEST_F(MonitorTransitionTest, FailureCodesMapToTheirSentenceFirstMatchWins) {
  // The text holds two known codes, and the sentence belongs to the one that stands first in it.
  EXPECT_EQ(monitor_failure_sentence("[MONITOR_OPEN_FAILED] x [MONITOR_TIMEOUT]"),
            "[MONITOR_OPEN_FAILED] Kivo Daze could not open those headphones. Your previous Hear Yourself setup is "
            "unchanged.");
  EXPECT_EQ(monitor_failure_sentence("[MONITOR_AUDIO_STOPPED] Monitor candidate was not activated"),
            "[MONITOR_AUDIO_STOPPED] Audio restarted before the headphone change finished. Try again.");
  // A code without a sentence of its own comes back as it was, so the user still sees the code.
  EXPECT_EQ(monitor_failure_sentence("[MONITOR_DEVICE_AMBIGUOUS] Monitor candidate was not activated"),
            "[MONITOR_DEVICE_AMBIGUOUS] Monitor candidate was not activated");
}

TEST_F(MonitorTransitionTest, VolumesAreClampedStoredAndAnnounced) {
  struct Case {
    std::uint32_t (*apply)(LiveParameterSlot&, const VoiceEventSink&, std::uint32_t);
    // A pointer to the member each function sets, so that one loop covers both volumes.
    std::uint32_t LiveParameters::*field;
    std::uint32_t asked;
    std::uint32_t applied;
  };
  // The output volume stops at 400 percent and the monitor volume at 200: 1000 becomes 400 and 250
  // becomes 200. Zero is a valid value and is kept, not raised to a minimum.
  const Case cases[] = {
      {&apply_output_volume, &LiveParameters::output_volume_percent, 1000, 400},
      {&apply_output_volume, &LiveParameters::output_volume_percent, 0, 0},
      {&apply_output_volume, &LiveParameters::output_volume_percent, 150, 150},
      {&apply_monitor_volume, &LiveParameters::monitor_volume_percent, 250, 200},
      {&apply_monitor_volume, &LiveParameters::monitor_volume_percent, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // The return value is the volume after the clamp, so a caller can show what was really set and
    // not what was asked for.
    EXPECT_EQ(c.apply(*live_->state().live_parameters, events_.sink(), c.asked), c.applied);
    EXPECT_EQ(live_->state().live_parameters->current().*c.field, c.applied);
    EXPECT_EQ(events_.take_names(), std::vector<std::string>{"control-state-changed"});
  }
  // The last cases leave the output at 150 and the monitor at 0, so both go back to 100.
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 100);
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 100);
}

}  // namespace
}  // namespace kivo::app::monitor_transition_test
