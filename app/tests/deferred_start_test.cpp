// The deferred audio start on the first explicit action.

#include "app/live/voice_session/deferred_start.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::deferred_start_test {
namespace {

// Stands in for the engine start: clears the deferral when it begins, as the engine does.
struct CountingStart {
  // Not owned: the fixture's live_ keeps the object alive for as long as a test uses this struct.
  LiveVoice* live;
  std::atomic<int> calls{0};
  bool fails = false;
  // The returned function captures this struct by pointer, so the struct must outlive every call
  // of it. Functions from repeated start() calls share one counter, which lets a test total the
  // starts over several actions.
  AudioEngineStart start() {
    return [this]() -> std::expected<std::string, std::string> {
      // Cleared before the failure branch, so a start that fails also leaves no deferral behind.
      live->state().audio_start_deferred.store(false);
      ++calls;
      if (fails) return std::unexpected(std::string("Failed to start audio: no device"));
      return std::string("Audio passthrough started");
    };
  }
};

class DeferredStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &testing::session_state_at_launch();
    live_ = testing::make_session_live_voice();
    *hold(*live_->state().studio_recording) = std::nullopt;
  }
  // Runs after a failed assertion too, so no test leaves the deferral set on the state it used.
  void TearDown() override { live_->state().audio_start_deferred.store(false); }
  const base::Clock* clock_ = nullptr;
  std::shared_ptr<LiveVoice> live_;
};

TEST_F(DeferredStartTest, WithoutADeferralNothingStarts) {
  CountingStart start{live_.get()};
  live_->state().audio_start_deferred.store(false);
  start_deferred_audio(*live_, start.start());
  EXPECT_EQ(start.calls, 0);
}

TEST_F(DeferredStartTest, RunningAudioOnlyEndsTheDeferral) {
  CountingStart start{live_.get()};
  live_->state().audio_start_deferred.store(true);
  live_->state().audio_running->store(true);
  start_deferred_audio(*live_, start.start());
  // Put back by the test itself, because TearDown resets only the deferral flag.
  live_->state().audio_running->store(false);
  EXPECT_EQ(start.calls, 0);
  EXPECT_FALSE(live_->state().audio_start_deferred.load());
}

TEST_F(DeferredStartTest, AStudioRecordingPostponesTheStartToTheNextAction) {
  CountingStart start{live_.get()};
  live_->state().audio_start_deferred.store(true);
  *hold(*live_->state().studio_recording) = "/tmp/take.wav";
  start_deferred_audio(*live_, start.start());
  EXPECT_EQ(start.calls, 0);
  // The postponed action must leave the flag set: it is what lets the second call below start the
  // engine once the recording is gone.
  EXPECT_TRUE(live_->state().audio_start_deferred.load());
  *hold(*live_->state().studio_recording) = std::nullopt;
  start_deferred_audio(*live_, start.start());
  EXPECT_EQ(start.calls, 1);
}

TEST_F(DeferredStartTest, TwoConcurrentActionsStartTheEngineOnce) {
  // The flag stays true until the blocked start is released, so the second action still finds a
  // deferral pending. The flag alone would let it start the engine again, and calls would reach 2.
  live_->state().audio_start_deferred.store(true);
  std::latch entered(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  AudioEngineStart blocking = [&]() -> std::expected<std::string, std::string> {
    ++calls;
    entered.count_down();
    release.wait();  // the first start is still opening devices while the second action runs
    live_->state().audio_start_deferred.store(false);
    return std::string("Audio passthrough started");
  };
  std::thread first([&] { start_deferred_audio(*live_, blocking); });
  entered.wait();
  // Must return without waiting for the first start: the latch that start waits on is released
  // only on the next line, so waiting here would hang the test.
  start_deferred_audio(*live_, blocking);
  release.count_down();
  first.join();
  // By now the first start has cleared the flag, so this call covers the ordinary case of an
  // action after the audio is up.
  start_deferred_audio(*live_, blocking);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DeferredStartTest, AFailedStartIsNotRetried) {
  CountingStart start{live_.get()};
  start.fails = true;
  live_->state().audio_start_deferred.store(true);
  start_deferred_audio(*live_, start.start());
  start_deferred_audio(*live_, start.start());
  EXPECT_EQ(start.calls, 1);
}

}  // namespace
}  // namespace kivo::app::deferred_start_test
