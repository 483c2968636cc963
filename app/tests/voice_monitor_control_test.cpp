// Voice selections and monitor changes on their own threads: one of each at a time, refusals that
// take nothing, failures reported as "control-action-error", the pending voice cleared at the end.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_monitor_control.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::voice_monitor_control_test {

// Keeps one live voice and a log of what the control threads emit. Each test puts its
// ControlThreads in an inner block, so the checks after that block run once the work has ended and
// nothing else touches the state.
class VoiceMonitorControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = testing::TestLiveVoice().live;
  }
  // The payload is appended as JSON text, so a string payload keeps its quotes: event "a" with
  // payload "x" is logged as a "x", while a null payload leaves the bare name. The lambda holds
  // this and runs on control threads, hence the mutex; the fixture must outlive those threads.
  VoiceEventSink sink() {
    return [this](std::string event, base::json::Value payload) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event + (payload.is_null() ? "" : " " + payload.dump()));
    };
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // Returns a copy, so the lock taken by hold ends with this statement and a caller never compares
  // while holding it.
  std::optional<PendingVoice> pending() { return *hold(live_->state().pending_voice->record); }

  std::shared_ptr<LiveVoice> live_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(VoiceMonitorControlTest, ASecondVoiceSelectionIsRefusedWhileOneLoads) {
  // Keeps the first load blocked for as long as the test needs it. It is declared before
  // ControlThreads because the loader reads it by reference until the join.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto ended = finished.get_future();
  {
    ControlThreads threads;
    const VoiceTarget first{VoiceTarget::Kind::kRvc, "first"};
    ASSERT_TRUE(start_voice_control(threads, *live_, sink(), first,
                                    [&](const VoiceTarget&, std::optional<VoiceSwitchLease> lease) -> base::Result<void> {
                                      EXPECT_TRUE(lease.has_value());
                                      released.wait();
                                      return {};
                                    })
                    .has_value());
    // Nothing here waits for the thread to get going, so the busy flag has to be up by the time
    // start_voice_control returns.
    EXPECT_TRUE(live_->state().switching->voice_activation_busy.load());
    auto second = start_voice_control(threads, *live_, sink(), {VoiceTarget::Kind::kRvc, "second"},
                                      [](const VoiceTarget&, std::optional<VoiceSwitchLease>) -> base::Result<void> { return {}; });
    EXPECT_EQ(second.error().message, "[VOICE_ACTIVATION_BUSY] Another voice is already loading.");
    ASSERT_TRUE(pending().has_value());
    // The refused selection must leave the record alone: it still names "first", not "second".
    EXPECT_EQ(pending()->target, first);
    // Has to come before the block closes, since the join would otherwise wait for a loader still
    // blocked in released.wait().
    release.set_value();
  }  // joins the voice-control thread
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  EXPECT_FALSE(pending().has_value());
  EXPECT_EQ(events().back(), "control-state-changed");
}

TEST_F(VoiceMonitorControlTest, AFailedLoadIsReportedAndClearsEverything) {
  {
    ControlThreads threads;
    ASSERT_TRUE(start_voice_control(threads, *live_, sink(), {VoiceTarget::Kind::kRvc, "broken"},
                                    [](const VoiceTarget&, std::optional<VoiceSwitchLease>) -> base::Result<void> {
                                      return base::fail("[MODEL_LOAD_FAILED] x");
                                    })
                    .has_value());
  }
  const auto heard = events();
  // Searches the whole log because the error need not be the last event.
  EXPECT_NE(std::find(heard.begin(), heard.end(), R"(control-action-error "[MODEL_LOAD_FAILED] x")"), heard.end());
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  EXPECT_FALSE(pending().has_value());
  // The slot is free again.
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  // Acquiring a lease here shows that the failed load gave back the one it was handed.
  EXPECT_TRUE(lease.has_value());
}

TEST_F(VoiceMonitorControlTest, OneMonitorChangeAtATime) {
  // Both starts below share this flag, which is what makes the second one a refusal.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Filled on the control threads without a lock; that works because the two runs never overlap
  // and it is read after both joins.
  std::vector<MonitorRequest> ran;
  {
    ControlThreads threads;
    ASSERT_TRUE(start_monitor_control(threads, flag, MonitorRequest::kToggle, [&](MonitorRequest r) {
                  ran.push_back(r);
                  released.wait();
                }).has_value());
    EXPECT_EQ(start_monitor_control(threads, flag, MonitorRequest::kOn, [](MonitorRequest) {}).error().message,
              "[AUDIO_ROUTE_BUSY] Wait for the current audio route change to finish");
    release.set_value();
  }
  EXPECT_FALSE(flag->load());
  {
    ControlThreads threads;
    // The same flag accepts a new request once the earlier change has finished, so a completed run
    // does not block later ones.
    EXPECT_TRUE(start_monitor_control(threads, flag, MonitorRequest::kOff, [&](MonitorRequest r) { ran.push_back(r); }).has_value());
  }
  EXPECT_EQ(ran, (std::vector<MonitorRequest>{MonitorRequest::kToggle, MonitorRequest::kOff}));
}

}  // namespace kivo::app::voice_monitor_control_test
