// Playback handles: opening, starting and restarting, pushing blocks and the progress watchdog.

#include "kivo-audio/playback.h"

#include <gtest/gtest.h>

#include <vector>

#include "kivo-base/clock.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::playback_test {
namespace {

namespace pa = platform::audio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::VirtualRigTest;

// A sample leaves these tests only when render() pulls the device side by hand, so each test
// decides when a ring is drained.
class PlaybackTest : public VirtualRigTest {
 protected:
  // The host's result is copied into an owned vector, so tests can index it and compare it with
  // ==. Samples come back interleaved: 67 frames of a two-channel device give 134 values, not 67.
  std::vector<float> render(pa::VirtualAudioHost::DeviceId id, std::size_t frames) {
    auto heard = host_.render<float>(id, frames, {});
    return {heard.begin(), heard.end()};
  }
};

TEST_F(PlaybackTest, RingCapacitiesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t capacity;
  };
  // Capacity is three seconds of samples with a floor of 96000. 44100 gives 3 * 44100 = 132300,
  // while 8000 would give only 24000 and is raised to the floor; 32000 meets it exactly.
  const Case cases[] = {{8000, 96000}, {32000, 96000}, {44100, 132300}, {48000, 144000}, {96000, 288000}};
  for (const auto& c : cases) EXPECT_EQ(playback_ring_capacity(c.rate), c.capacity) << c.rate;

  add_output("Mono", 44100, 1, pa::SampleFormat::kF32);
  add_output("Stereo", 44100, 2, pa::SampleFormat::kF32);
  PlaybackStream mono = started_output("Mono");
  PlaybackStream stereo = started_output("Stereo");
  EXPECT_EQ(mono.main_producer->capacity(), 132300u);
  // A one-channel device gets no side ring, so callers must test side_producer before using it.
  // With two channels the side ring is as large as the main one.
  EXPECT_FALSE(mono.side_producer);
  ASSERT_TRUE(stereo.side_producer);
  EXPECT_EQ(stereo.side_producer->capacity(), 132300u);
  // Serials increase across separate handles, not only across restarts of one handle.
  EXPECT_GT(stereo.stream_serial, mono.stream_serial);
  EXPECT_TRUE(stereo.cells.output_started->load());
}

TEST_F(PlaybackTest, OpeningNeedsARenderDeviceWithAConfiguration) {
  auto id = add_output("Out", 48000, 2, pa::SampleFormat::kI16);
  add_input("Mic", 48000, 1, pa::SampleFormat::kI16);
  EXPECT_EQ(open_output_device_stream(device("Mic", true)).error().text(),
            "Failed to get default config: The requested stream type is not supported by the device.");
  auto out = open_output_device_stream(device("Out", false));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->config, (pa::StreamConfig{48000, 2}));
  EXPECT_EQ(out->sample_format, pa::SampleFormat::kI16);
  EXPECT_FALSE(out->started_at);
  // Opening only reads the configuration. The host builds a stream at the first start, which is
  // also when started_at gets a value.
  EXPECT_EQ(host_.streams_built(id), 0u);
  // Before the first start pushes fill a ring nobody drains and count invalidated blocks.
  push_playback_block(*out, std::vector<float>(10, 0.1f), std::nullopt, CapturePair{});
  EXPECT_EQ(out->cells.latency->invalidated_blocks.load(), 1u);
}

TEST_F(PlaybackTest, BuildAndPlayFailuresKeepTheRunningStreamFed) {
  auto id = add_output("Out", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Out");
  push_playback_block(out, std::vector<float>(64, 0.5f), std::nullopt, std::nullopt);
  // This drains the first block, so the 100 frames rendered later are exactly the second block and
  // index 99 is its last sample.
  render(id, 64);

  host_.fail_next_build(id, pa::DeviceError{pa::DeviceErrorKind::kStreamConfigNotSupported, {}});
  EXPECT_EQ(start_playback_stream(out).error().text(),
            "Failed to build stream: The requested stream configuration is not supported by the device.");
  // This restart gets past the build and fails at play, so the newly built stream has to go while
  // the old one stays; hence one live stream below.
  host_.fail_next_play(id, pa::DeviceError{pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}});
  EXPECT_EQ(start_playback_stream(out).error().text(),
            "Failed to play stream: the device associated with the stream is no longer available");
  EXPECT_EQ(host_.live_streams(id), 1u);

  // Blocks pushed after the failed restarts still reach the stream that plays.
  push_playback_block(out, std::vector<float>(100, 0.25f), std::nullopt, std::nullopt);
  auto heard = render(id, 100);
  EXPECT_EQ(heard[99], 0.25f);
  // 64 + 100: a failed restart must not reset the position, because the old ring is still the one
  // in use.
  EXPECT_EQ(out.pushed_position, 164u);
}

TEST_F(PlaybackTest, RestartDiscardsTheOldRingsAndReplacesTheStream) {
  auto id = add_output("Out", 48000, 1, pa::SampleFormat::kF32);
  base::ManualClock clock;
  auto out = open_output_device_stream(device("Out", false));
  ASSERT_TRUE(out);
  ASSERT_TRUE(start_playback_stream(*out, clock));
  EXPECT_EQ(out->started_at, clock.now_monotonic());
  const std::uint64_t first_serial = out->stream_serial;
  // 1000 samples go in and 10 are rendered, leaving 990 samples of 0.5 queued. The zeros rendered
  // at the end of the test show that the restart dropped them.
  push_playback_block(*out, std::vector<float>(1000, 0.5f), std::nullopt, std::nullopt);
  render(id, 10);
  out->cells.stream_error->store(true);

  clock.advance(seconds(1));
  ASSERT_TRUE(start_playback_stream(*out, clock));
  EXPECT_EQ(out->started_at, clock.now_monotonic());
  // The heartbeat is not zeroed by a restart. Its current value becomes the baseline, so beats of
  // the old stream cannot pass for progress of the new one.
  EXPECT_EQ(out->progress.baseline_heartbeat, 1u);
  EXPECT_GT(out->stream_serial, first_serial);
  EXPECT_FALSE(out->cells.stream_error->load());
  EXPECT_EQ(out->pushed_position, 0u);
  EXPECT_EQ(out->cells.clock->requested_frames.load(), 0u);
  EXPECT_EQ(host_.live_streams(id), 1u);
  EXPECT_EQ(render(id, 10), std::vector<float>(10, 0.0f));
}

TEST_F(PlaybackTest, ErrorCallbackOnlySetsTheFlag) {
  auto id = add_output("Out", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Out");
  host_.raise_stream_error(id, pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "x"});
  EXPECT_TRUE(out.cells.stream_error->load());
  // The stream keeps playing after the error, so reacting to the flag is left to whoever polls it.
  EXPECT_TRUE(host_.has_playing_stream(id));
}

TEST_F(PlaybackTest, PushIntoAShortRingWritesWhatFitsAndLowersTheHorizon) {
  add_output("Out", 32000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Out");
  // At 32000 Hz the ring holds 96000 samples, so this block leaves room for 4000.
  push_playback_block(out, std::vector<float>(92000, 0.0f), std::nullopt, std::nullopt);
  PlaybackClock& clock = *out.cells.clock;
  EXPECT_EQ(clock.data_horizon.load(), 92000u);  // primed: requested 0 + queued
  EXPECT_TRUE(clock.horizon_primed.load());
  // Set by hand without rendering, so the ring stays as full as before. The value lies above 92000
  // - 6000 = 86000, which makes the lower bound decide the horizon below.
  clock.requested_frames.store(87000);

  // Of 10000 samples 4000 fit and 6000 are dropped. The capture pair is still accepted because
  // part of the block was written.
  push_playback_block(out, std::vector<float>(10000, 0.1f), std::nullopt, CapturePair{{1, 0}, {1, 5}});
  EXPECT_EQ(out.pushed_position, 96000u);
  EXPECT_EQ(out.cells.health->drop_count.load(), 6000u);
  EXPECT_EQ(clock.data_horizon.load(), 87000u);  // 92000 - 6000, not below requested
  EXPECT_EQ(out.cells.latency->invalidated_blocks.load(), 1u);  // only the first, markerless push

  // A full ring takes no marker and nothing of the block.
  push_playback_block(out, std::vector<float>(5, 0.1f), std::nullopt, CapturePair{{2, 0}, {2, 5}});
  EXPECT_EQ(out.cells.latency->invalidated_blocks.load(), 2u);
  EXPECT_EQ(out.cells.health->drop_count.load(), 6005u);
  EXPECT_EQ(out.pushed_position, 96000u);

  // Nothing at all for an empty block.
  push_playback_block(out, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(out.cells.latency->invalidated_blocks.load(), 2u);
}

TEST_F(PlaybackTest, HorizonIsPrimedOncePerStart) {
  add_output("Out", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Out");
  PlaybackClock& clock = *out.cells.clock;
  clock.requested_frames.store(100);
  push_playback_block(out, std::vector<float>(480, 0.0f), std::nullopt, std::nullopt);
  // Priming counts the block just written: 100 requested + 480 queued.
  EXPECT_EQ(clock.data_horizon.load(), 580u);
  push_playback_block(out, std::vector<float>(480, 0.0f), std::nullopt, std::nullopt);
  // Once primed, a push that fits whole leaves the horizon alone.
  EXPECT_EQ(clock.data_horizon.load(), 580u);
  clock.horizon_primed.store(false);  // an owner resetting the clock
  push_playback_block(out, std::vector<float>(480, 0.0f), std::nullopt, std::nullopt);
  // Nothing was rendered, so all three blocks are still queued: 3 * 480 = 1440.
  EXPECT_EQ(clock.data_horizon.load(), 100u + 1440u);
}

TEST_F(PlaybackTest, StereoFramesPadTheSideAndMonoDevicesIgnoreIt) {
  auto id = add_output("Stereo", 48000, 2, pa::SampleFormat::kF32);
  add_output("Mono", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Stereo");
  out.cells.stereo_output_enabled->store(true);
  push_playback_block(out, std::vector<float>(64, 0.0f), std::nullopt, std::nullopt);
  // One side sample for two main samples: the missing one counts as zero.
  const std::vector<float> side = {0.25f};
  push_playback_block(out, std::vector<float>{0.5f, 0.5f}, std::span<const float>(side), std::nullopt);
  // Here the side is longer than the main block, and the surplus 0.2 is ignored. The temporary
  // vector lives until the end of the full expression, so the span stays valid during the call.
  push_playback_block(out, std::vector<float>{0.5f}, std::span<const float>(std::vector<float>{0.1f, 0.2f}),
                      std::nullopt);
  auto heard = render(id, 67);
  // The first 64 frames take 128 interleaved values and are skipped. Left is main + side and right
  // is main - side: 0.5 ± 0.25, then 0.5 ± 0 for the padded frame, then 0.5 ± 0.1.
  EXPECT_EQ(std::vector<float>(heard.begin() + 128, heard.end()),
            (std::vector<float>{0.75f, 0.25f, 0.5f, 0.5f, 0.6f, 0.4f}));
  // The position counts frames, not interleaved samples: 64 + 2 + 1.
  EXPECT_EQ(out.pushed_position, 67u);
  EXPECT_EQ(out.cells.stereo_counters->side_desync_samples.load(), 0u);

  PlaybackStream mono = started_output("Mono");
  push_playback_block(mono, std::vector<float>{0.5f}, std::span<const float>(side), std::nullopt);
  EXPECT_EQ(mono.pushed_position, 1u);
}

TEST(PlaybackProgress, WatchdogVerdicts) {
  struct Step {
    std::chrono::nanoseconds elapsed;
    std::uint64_t heartbeat;
    PlaybackProgress want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using P = PlaybackProgress;
  // A start times out at 5 s, a stall is 2 s without a new heartbeat, and both limits are
  // inclusive: the last beat at 100 ms makes 2100 ms stalled but 2099 ms not. A new beat lifts the
  // stall. In the pause case 3100 ms pass between two checks, so the stall time restarts at 3200
  // ms: 5100 ms is 1900 ms later and still running, 5200 ms is stalled. An elapsed time that goes
  // backwards must not wrap into a huge interval.
  const Case cases[] = {
      {"no heartbeat", {{milliseconds(4900), 7, P::kStarting}, {seconds(5), 7, P::kStartTimedOut}}},
      {"starts then stalls",
       {{milliseconds(100), 8, P::kRunning},
        {milliseconds(2099), 8, P::kRunning},
        {milliseconds(2100), 8, P::kStalled},
        {milliseconds(2200), 9, P::kRunning}}},
      {"long pause between checks is not a stall",
       {{milliseconds(100), 8, P::kRunning},
        {milliseconds(3200), 8, P::kRunning},
        {milliseconds(5100), 8, P::kRunning},
        {milliseconds(5200), 8, P::kStalled}}},
      {"clock going back", {{seconds(1), 8, P::kRunning}, {milliseconds(500), 8, P::kRunning}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Heartbeats start at 7, so 7 means no progress and 8 is the first beat. Each check updates
    // the watchdog, so the steps depend on their order and each case needs a fresh one.
    PlaybackProgressWatchdog watchdog{{}, {}, 7, 7, false};
    for (const auto& step : c.steps) {
      EXPECT_EQ(check_playback_progress(watchdog, step.elapsed, step.heartbeat), step.want)
          << step.elapsed.count();
    }
  }
}

TEST(PlaybackFillTargets, PacksThreeTwentyOneBitFields) {
  const PlaybackFillTargets targets{18432, 960, 27648};
  // The fields start at bits 0, 21 and 42 and fill 63 bits of one 64-bit word, so each value must
  // stay below 2^21 = 2097152. The ull suffix is needed because shifting a 32-bit int by 42 is
  // undefined.
  EXPECT_EQ(targets.pack(), 18432u | (960ull << 21) | (27648ull << 42));
  EXPECT_EQ(PlaybackFillTargets::unpack(targets.pack()), targets);
}

}  // namespace
}  // namespace kivo::audio::playback_test
