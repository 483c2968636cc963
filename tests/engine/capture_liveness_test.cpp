// Watching the microphone: when a stalled capture stream is reopened, when the loop waits and when
// it gives up; and the session's reopen on the engine, timed by a manual clock.

#include "kivo-audio/capture_liveness.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/realtime_streams.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::capture_liveness_test {
namespace {

namespace pa = platform::audio;
using std::chrono::milliseconds;
using testing::VirtualRigTest;
using Instant = CaptureLiveness::Instant;

constexpr Instant kStart{std::chrono::seconds(100)};

// Milliseconds after the watching began: at(5000) is 105 s on the clock's own scale.
Instant at(int ms) { return kStart + milliseconds(ms); }

// A stream that is present and has no error. Whether it delivers shows only in how `count` grows
// from one check to the next; a default observation, by contrast, means an empty slot.
CaptureObservation delivering(std::uint64_t count) { return {.stream_present = true, .callback_count = count}; }

// The loop polls every 100 ms; a reported reconfiguration stays reported until a check has run.
class LoopDriver {
 public:
  explicit LoopDriver(CaptureLiveness& liveness) : liveness_(liveness) {}

  // An empty result means that no check was due, and the report has to survive it. One made at
  // 1100 ms is passed on at each poll until the check at 1500 has seen it.
  std::optional<LivenessVerdict> poll(int ms, const CaptureObservation& capture) {
    auto verdict = liveness_.poll(at(ms), reconfigure_reported_, capture);
    if (verdict) reconfigure_reported_ = false;
    return verdict;
  }
  void report_reconfiguration() { reconfigure_reported_ = true; }

 private:
  CaptureLiveness& liveness_;
  bool reconfigure_reported_ = false;
};

TEST(CaptureLivenessTest, ChecksRunEvery500MsAfterThePrevious) {
  CaptureLiveness liveness(kStart);
  std::vector<int> checked;
  // The interval runs from the last check actually made, not along a fixed grid. The late check at
  // 1700 moves the next one to 2200, so the poll at 2100 comes too early.
  for (int ms : {100, 499, 500, 600, 999, 1000, 1700, 2100, 2200}) {
    if (liveness.poll(at(ms), false, delivering(static_cast<std::uint64_t>(ms)))) checked.push_back(ms);
  }
  EXPECT_EQ(checked, (std::vector<int>{500, 1000, 1700, 2200}));
}

// When the first stall verdict comes, for one scripted episode.
TEST(CaptureLivenessTest, StallTimingTable) {
  // Below the first poll at 100 ms, so the callback count never advances.
  constexpr int kNever = -1;
  // A reconfiguration opens a grace of 3 s in which nothing counts as a stall and the checks move
  // the deadline on. Reported at 1000 ms, it covers the checks up to 3500; from there the 5 s of a
  // stream that never delivered end at 8500. An error that appears at 1500 is acted on at 4000,
  // the first check after the grace.
  const struct {
    const char* name;
    int deliver_until_ms;          // callbacks advance at every poll up to here
    std::optional<int> reconfigure_ms;  // a reconfiguration is reported here
    std::optional<int> error_from_ms;   // the stream reports an error from here on
    std::optional<int> missing_from_ms; // the slot is empty from here on
    int want_stall_ms;
  } cases[] = {
      {"delivered, then stops: 2 s after the last progress", 3000, {}, {}, {}, 5000},
      {"last progress between checks counts at its check", 3200, {}, {}, {}, 5500},
      {"never delivered: 5 s", kNever, {}, {}, {}, 5000},
      {"never delivered, reconfigured: 5 s from the last check of the grace", kNever, 1000, {}, {}, 8500},
      {"stopped, reconfigured later: 2 s from the last check of the grace", 3000, 4000, {}, {}, 8500},
      {"reconfigured while delivering: the grace ends unnoticed", 6000, 1000, {}, {}, 8000},
      {"device error: the next check", 10000, {}, 2000, {}, 2000},
      {"device error inside the grace: when the grace ends", 10000, 1000, 1500, {}, 4000},
      {"missing stream: the next check", 10000, {}, {}, 3000, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLiveness liveness(kStart);
    LoopDriver loop(liveness);
    std::uint64_t count = 0;
    std::optional<int> stalled_at;
    // Ends at the first verdict other than alive. A case that never stalls runs out at 20 s and
    // leaves `stalled_at` empty, which equals none of the expected times.
    for (int ms = 100; ms <= 20000 && !stalled_at; ms += 100) {
      if (ms <= c.deliver_until_ms) ++count;
      // Reported before this step's poll, so a check due at the same millisecond already sees it.
      // An empty optional equals no number, so cases without a reconfiguration never get here.
      if (c.reconfigure_ms == ms) loop.report_reconfiguration();
      CaptureObservation capture = delivering(count);
      if (c.error_from_ms && ms >= *c.error_from_ms) capture.stream_error = true;
      if (c.missing_from_ms && ms >= *c.missing_from_ms) capture = {};
      const auto verdict = loop.poll(ms, capture);
      if (verdict && *verdict != LivenessVerdict::kAlive) {
        EXPECT_EQ(*verdict, LivenessVerdict::kReopen);
        stalled_at = ms;
      }
    }
    EXPECT_EQ(stalled_at, c.want_stall_ms);
  }
}

TEST(CaptureLivenessTest, TwoReopensPerEpisodeThenGiveUp) {
  CaptureLiveness liveness(kStart);
  EXPECT_EQ(liveness.poll(at(4500), false, delivering(0)), LivenessVerdict::kAlive);
  EXPECT_EQ(liveness.poll(at(5000), false, delivering(0)), LivenessVerdict::kReopen);
  // Takes the time, the number of calls the opener made and whether a stream came of them. The
  // calls are added to the episode's attempts, of which there are two.
  EXPECT_EQ(liveness.record_reopen(at(5000), 1, true), LivenessVerdict::kAlive);
  EXPECT_EQ(liveness.attempts(), 1);

  // The reopened stream gets the full 5 s to deliver, counted from the reopen.
  EXPECT_EQ(liveness.poll(at(9500), false, delivering(0)), LivenessVerdict::kAlive);
  EXPECT_EQ(liveness.poll(at(10000), false, delivering(0)), LivenessVerdict::kReopen);
  EXPECT_EQ(liveness.record_reopen(at(10000), 1, true), LivenessVerdict::kAlive);

  // It delivers for a while, not 10 s, and stops: the episode is over.
  EXPECT_EQ(liveness.poll(at(11000), false, delivering(5)), LivenessVerdict::kAlive);
  EXPECT_EQ(liveness.poll(at(12000), false, delivering(9)), LivenessVerdict::kAlive);
  // Once the stream has delivered, the shorter limit of 2 s applies: the last progress was seen at
  // 12000, so it has stalled at 14000. Both attempts are used, which turns the verdict from reopen
  // into give up.
  EXPECT_EQ(liveness.poll(at(14000), false, delivering(9)), LivenessVerdict::kGiveUp);
  EXPECT_EQ(kCaptureRecoveryFailedCode, "AUDIO_CAPTURE_RECOVERY_FAILED");
}

TEST(CaptureLivenessTest, TenSecondsOfDeliveryRestoreTheAttempts) {
  const struct {
    int delivery_ms;
    LivenessVerdict want_after_next_stall;
  } cases[] = {{9500, LivenessVerdict::kGiveUp}, {10000, LivenessVerdict::kReopen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivery_ms);
    CaptureLiveness liveness(kStart);
    ASSERT_EQ(liveness.poll(at(5000), false, delivering(0)), LivenessVerdict::kReopen);
    // Two calls use up the episode's attempts at once, so a later reopen verdict can only come
    // from their having been restored.
    ASSERT_EQ(liveness.record_reopen(at(5000), 2, true), LivenessVerdict::kAlive);

    // Progress seen at 5500 starts the streak; it lasts `delivery_ms`.
    int ms = 5500;
    std::uint64_t count = 0;
    for (; ms <= 5500 + c.delivery_ms; ms += 500) {
      ASSERT_EQ(liveness.poll(at(ms), false, delivering(++count)), LivenessVerdict::kAlive);
    }
    // The loop leaves `ms` one step past the last progress, so this check comes 2.5 s after it,
    // beyond the 2 s limit. For 9500 the last progress is at 15000 and this check at 17500.
    EXPECT_EQ(liveness.poll(at(ms + 2000), false, delivering(count)), c.want_after_next_stall);
  }
}

TEST(CaptureLivenessTest, FailedReopenGivesUp) {
  CaptureLiveness liveness(kStart);
  ASSERT_EQ(liveness.poll(at(5000), false, {}), LivenessVerdict::kReopen);
  // A reopen that brought no stream ends the episode there and then, without waiting for another
  // check.
  EXPECT_EQ(liveness.record_reopen(at(6000), 2, false), LivenessVerdict::kGiveUp);
  EXPECT_EQ(liveness.attempts(), 2);
}

TEST(CaptureLivenessTest, AStallWithinASecondOfAReopenWaits) {
  CaptureLiveness liveness(kStart);
  ASSERT_EQ(liveness.poll(at(500), false, {}), LivenessVerdict::kReopen);
  ASSERT_EQ(liveness.record_reopen(at(700), 1, true), LivenessVerdict::kAlive);

  CaptureObservation failing = delivering(3);
  failing.stream_error = true;
  // The reopen was booked at 700, so a stall is held back until 1700: the checks at 1000 and 1500
  // wait and the one at 2000 acts. One attempt is still left, which is why it may reopen.
  EXPECT_EQ(liveness.poll(at(1000), false, failing), LivenessVerdict::kWait);
  EXPECT_EQ(liveness.poll(at(1500), false, failing), LivenessVerdict::kWait);
  EXPECT_EQ(liveness.poll(at(2000), false, failing), LivenessVerdict::kReopen);
}

// The rule and the session's reopen on a real-time state over the virtual host.
class CaptureRecoveryTest : public VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    mic_ = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
    RealtimeStateHandles handles;
    handles.clock = &clock_;
    handles.host = shared_host();
    state_ = build_realtime_state(std::move(handles));
    ASSERT_TRUE(init(*state_, "Mic", std::nullopt));
    ASSERT_TRUE(start_audio_streams(*state_));
  }

  // The session's reopen: the stalled stream to the opener, its answer installed and booked.
  // With `across_the_pause` the manual clock is moved once the opener waits on it, by its pause
  // between two calls; the loop's side never waits.
  LivenessVerdict reopen(CaptureLiveness& liveness, bool across_the_pause = false) {
    CaptureReopener reopener(std::string("Mic"), clock_);
    // The last argument allows the opener a second call. It is given only while the episode has no
    // attempt behind it, since one booked attempt plus two calls would go beyond the two allowed.
    EXPECT_TRUE(reopener.request(capture_opening(*state_), take_capture(*state_), liveness.attempts() == 0));
    EXPECT_FALSE(state_->capture.lock()->has_value()) << "the stalled stream went to the opener";
    EXPECT_FALSE(reopener.request(capture_opening(*state_), std::nullopt, false))
        << "a second request while one is in flight";
    if (across_the_pause) {
      // The clock must not move before the opener waits on it: a pause begun after the move would
      // have nothing to end it.
      EXPECT_TRUE(clock_.wait_for_waiter_count(1, std::chrono::seconds(20))) << "the opener did not pause";
      EXPECT_FALSE(reopener.take_result()) << "an answer before the pause ended";
      clock_.advance(std::chrono::seconds(1));
    }
    std::optional<CaptureReopener::Result> done;
    // Measured on the real clock, because the opener works on a thread of its own while the manual
    // clock stands still.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(done = reopener.take_result()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (!done) {
      ADD_FAILURE() << "the opener did not answer";
      // A verdict that no caller expects, so the test using it fails as well.
      return LivenessVerdict::kWait;
    }
    EXPECT_FALSE(reopener.in_flight());
    const bool opened = done->stream.has_value();
    if (opened) {
      EXPECT_TRUE(reopener.dispose(install_capture(*state_, std::move(*done->stream))));
    }
    // Booked at the time after any pause and with the calls really made, so a failed first call
    // costs an attempt even when the second succeeds.
    return liveness.record_reopen(clock_.now_monotonic(), done->calls, opened);
  }

  void deliver(std::size_t samples) {
    const std::vector<float> buffer(samples, 0.1f);
    ASSERT_TRUE(host_.capture<float>(mic_, buffer, {}));
  }

  // The state is handed a plain pointer to this clock. Members are destroyed in reverse order, so
  // the clock has to stay declared before `state_` to outlive it.
  base::ManualClock clock_;
  pa::VirtualAudioHost::DeviceId mic_ = 0;
  std::unique_ptr<RealtimeState> state_;
};

TEST_F(CaptureRecoveryTest, AMicrophoneThatStopsIsReopenedAndDeliversAgain) {
  const Instant start = clock_.now_monotonic();
  CaptureLiveness liveness(start);
  std::optional<LivenessVerdict> verdict;
  for (int step = 0; step < 60 && verdict != LivenessVerdict::kReopen; ++step) {
    clock_.advance(milliseconds(100));
    // Step 19 delivers the last buffer just before the check at 2000 ms, so the limit of 2 s runs
    // out at 4000.
    if (step < 20) deliver(480);  // the microphone goes quiet after 2 s
    verdict = liveness.poll(clock_.now_monotonic(), false, observe_capture(*state_));
  }
  ASSERT_EQ(verdict, LivenessVerdict::kReopen);
  EXPECT_EQ(clock_.now_monotonic() - start, milliseconds(4000));

  EXPECT_EQ(reopen(liveness), LivenessVerdict::kAlive);
  EXPECT_EQ(liveness.attempts(), 1);
  EXPECT_EQ(host_.streams_built(mic_), 2u);
  // The replacement has statistics of its own and counts from zero again.
  EXPECT_EQ(observe_capture(*state_).callback_count, 0u);
  deliver(480);
  const CaptureObservation seen = observe_capture(*state_);
  EXPECT_EQ(seen.callback_count, 1u);
  clock_.advance(milliseconds(500));
  EXPECT_EQ(liveness.poll(clock_.now_monotonic(), false, seen), LivenessVerdict::kAlive);
  // The old stream had counted 20 callbacks and the new one stands at 1, which must still pass as
  // progress. The alive verdict alone would not show it, as a reopened stream has 5 s to deliver.
  EXPECT_TRUE(liveness.delivered());
}

TEST_F(CaptureRecoveryTest, ADeviceErrorIsActedOnAtTheNextCheck) {
  CaptureLiveness liveness(clock_.now_monotonic());
  clock_.advance(milliseconds(500));
  deliver(480);
  ASSERT_EQ(liveness.poll(clock_.now_monotonic(), false, observe_capture(*state_)), LivenessVerdict::kAlive);

  host_.raise_stream_error(mic_, {pa::DeviceErrorKind::kBackendSpecific, "glitch"});
  // Buffers keep arriving after the error, and their progress must not hide it.
  deliver(480);
  clock_.advance(milliseconds(500));
  EXPECT_TRUE(observe_capture(*state_).stream_error);
  EXPECT_EQ(liveness.poll(clock_.now_monotonic(), false, observe_capture(*state_)), LivenessVerdict::kReopen);
}

TEST_F(CaptureRecoveryTest, AFailedFirstCallIsRetriedOnceAfterASecond) {
  CaptureLiveness liveness(clock_.now_monotonic());
  // Only the next build fails, so the opener's second call, one second later on the manual clock,
  // gets its stream.
  host_.fail_next_build(mic_, {pa::DeviceErrorKind::kDeviceNotAvailable, {}});
  const Instant before = clock_.now_monotonic();

  EXPECT_EQ(reopen(liveness, true), LivenessVerdict::kAlive);

  EXPECT_EQ(liveness.attempts(), 2);
  EXPECT_EQ(clock_.now_monotonic() - before, std::chrono::seconds(1));
  EXPECT_TRUE(host_.has_playing_stream(mic_));
  EXPECT_TRUE(observe_capture(*state_).stream_present);
}

TEST_F(CaptureRecoveryTest, TwoFailedCallsGiveUp) {
  CaptureLiveness liveness(clock_.now_monotonic());
  host_.unplug(mic_);

  // The device stays away, so the call after the pause fails like the first and both count as
  // attempts.
  EXPECT_EQ(reopen(liveness, true), LivenessVerdict::kGiveUp);

  EXPECT_EQ(liveness.attempts(), 2);
  EXPECT_FALSE(observe_capture(*state_).stream_present);
}

TEST_F(CaptureRecoveryTest, AFailedSecondReopenOfTheEpisodeGivesUpWithoutWaiting) {
  CaptureLiveness liveness(clock_.now_monotonic());
  // Books one attempt without opening anything, so that the helper below requests a reopen without
  // a second call.
  ASSERT_EQ(liveness.record_reopen(clock_.now_monotonic(), 1, true), LivenessVerdict::kAlive);
  host_.unplug(mic_);
  const Instant before = clock_.now_monotonic();

  EXPECT_EQ(reopen(liveness), LivenessVerdict::kGiveUp);  // the clock never moves: no pause
  EXPECT_EQ(liveness.attempts(), 2);
  EXPECT_EQ(clock_.now_monotonic(), before);
}

// The loop's side of a reopen neither waits nor holds the stalled stream: while the opener waits
// out its pause the loop's calls return at once, and a stop then ends the pause, abandons the
// reopen and leaves no stream behind.
TEST_F(CaptureRecoveryTest, AStopDuringThePauseAbandonsTheReopen) {
  CaptureLiveness liveness(clock_.now_monotonic());
  host_.unplug(mic_);
  {
    // Leaving this block destroys the reopener while it still pauses. Nobody moves the manual
    // clock, so the destructor itself has to end the wait; otherwise the test would hang here.
    CaptureReopener reopener(std::string("Mic"), clock_);
    ASSERT_TRUE(reopener.request(capture_opening(*state_), take_capture(*state_), true));
    ASSERT_TRUE(clock_.wait_for_waiter_count(1, std::chrono::seconds(20))) << "the opener did not pause";
    EXPECT_TRUE(reopener.in_flight());
    EXPECT_FALSE(reopener.take_result());
    EXPECT_FALSE(reopener.request(capture_opening(*state_), std::nullopt, false));
  }
  EXPECT_EQ(clock_.waiter_count(), 0u);
  EXPECT_EQ(liveness.attempts(), 0);
  EXPECT_EQ(host_.live_streams(mic_), 0u);
}

// A stream the opener hands back at another rate than the engine's is refused there.
TEST_F(CaptureRecoveryTest, AReplacementAtAnotherRateIsRefused) {
  add_input("Mic 44k", 44100, 1, pa::SampleFormat::kF32);
  CaptureReopener reopener(std::string("Mic 44k"), clock_);
  ASSERT_TRUE(reopener.request(capture_opening(*state_), take_capture(*state_), false));
  std::optional<CaptureReopener::Result> done;
  while (!(done = reopener.take_result())) std::this_thread::yield();
  ASSERT_FALSE(done->stream);
  EXPECT_EQ(done->stream.error().text(),
            "[AUDIO_ROUTE_ROLE=input] Device configuration error: Microphone format changed; select the microphone "
            "again.");
  // The request did not allow a second call, so the refusal is the final answer after one.
  EXPECT_EQ(done->calls, 1);
}

}  // namespace
}  // namespace kivo::audio::capture_liveness_test
