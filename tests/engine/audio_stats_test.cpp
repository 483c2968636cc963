/*
 * Fills the real-time state's counters, histograms and stream figures, by hand or by rendering
 * through the virtual host, and checks both what take_audio_stats_snapshot returns and what it
 * leaves behind. Counters are taken, so a second snapshot finds them at zero, while gauges such as
 * sample rates and the target latency are copied and stay. Further tests cover values stored with
 * an offset of one, the restart of the first-output mark, absent streams, the merge of a retired
 * monitor with the active one, and a starvation run that spans two snapshots.
 */
#include "kivo-audio/audio_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivo-audio/capture.h"
#include "kivo-audio/monitor_opener.h"
#include "kivo-audio/output_block.h"
#include "support/engine_output_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::audio_stats_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

// The number of values recorded, whichever buckets they fell into.
std::uint64_t total(const AtomicHistogramSnapshot& histogram) {
  std::uint64_t sum = 0;
  for (std::uint64_t count : histogram.counts) sum += count;
  return sum;
}

class AudioStatsTest : public testing::EngineOutputRig {
 protected:
  // Only the ring is made and no device stream is started, so the capture figures hold just what a
  // test stores in them.
  void install_capture() {
    add_input("Mic", 44100, 1, pa::SampleFormat::kF32);
    auto capture = create_audio_ring(device("Mic", true));
    ASSERT_TRUE(capture);
    *state_->capture.lock() = std::move(*capture);
  }

  // Something in every figure the snapshot takes or copies.
  void count_everything(pa::VirtualAudioHost::DeviceId primary) {
    RealtimeShared& shared = *state_->shared;
    shared.first_output_latency_us.store(1234);
    shared.timed_blocks.store(5);
    shared.deadline_misses.store(2);
    shared.processing_time_us.record(7000);
    shared.capture_read_wait_us.record(15000);
    JitterStats& jitter = state_->jitter_stats;
    jitter.target_latency_us.store(40000);
    // Stored one above the real minimum, because 0 means never set; the snapshot gives 300.
    jitter.min_queue_at_write_us.store(301);
    jitter.reprime_total_us.store(10);
    jitter.silence_pad_total_us.store(20);
    jitter.silence_trim_total_us.store(30);
    jitter.starved_after_silence.store(1);
    jitter.starved_mid_speech.store(2);
    CaptureStats& capture = *(*state_->capture.lock())->stats;
    capture.backlog_duration_us.record(5000);
    capture.callback_tally.store(3);
    capture.callback_count.store(9);
    capture.dropped_samples.store(4);
    capture.overrun_callbacks.store(1);
    capture.peak_backlog_samples.store(99);
    // One rendered block is what gives the primary output its callback count of 1; the monitor is
    // installed but not rendered.
    host_.render<float>(primary, 480, {});
  }
};

TEST_F(AudioStatsTest, TwoSnapshotsInARowTakeTheCountersOnceAndCopyTheRestTwice) {
  install_capture();
  const auto primary = install_primary(2);
  install_monitor(44100);
  count_everything(primary);

  const AudioStatsSnapshot first = take_audio_stats_snapshot(*state_);
  EXPECT_EQ(first.first_output_latency_us, 1234u);
  EXPECT_EQ(first.target_latency_us, 40000u);
  EXPECT_EQ(first.min_queue_at_write_us, 300u);
  EXPECT_EQ(first.reprime_total_us, 10u);
  EXPECT_EQ(first.silence_pad_total_us, 20u);
  EXPECT_EQ(first.silence_trim_total_us, 30u);
  EXPECT_EQ(first.starved_after_silence, 1u);
  EXPECT_EQ(first.starved_mid_speech, 2u);
  EXPECT_EQ(first.timed_blocks, 5u);
  EXPECT_EQ(first.deadline_misses, 2u);
  EXPECT_EQ(first.processing_time_us.bounds.size(), 12u);
  EXPECT_EQ(total(first.processing_time_us), 1u);
  EXPECT_EQ(first.capture_read_wait_us.bounds.size(), 10u);
  EXPECT_EQ(first.capture_read_wait_us.counts[1], 1u) << "15 ms waits in the <= 20 ms bucket";
  ASSERT_TRUE(first.capture);
  EXPECT_EQ(total(first.capture->backlog_duration_us), 1u);
  EXPECT_EQ(first.capture->callback_tally, 3u);
  EXPECT_EQ(first.capture->dropped_samples, 4u);
  EXPECT_EQ(first.capture->overrun_callbacks, 1u);
  EXPECT_EQ(first.capture->peak_backlog_samples, 99u);
  EXPECT_EQ(first.capture->sample_rate, 44100u);
  ASSERT_TRUE(first.primary);
  EXPECT_EQ(first.primary->callback_count, 1u);
  EXPECT_EQ(first.primary->channels, 2u);
  ASSERT_TRUE(first.monitor);
  EXPECT_EQ(first.monitor->sample_rate, 44100u);

  const AudioStatsSnapshot second = take_audio_stats_snapshot(*state_);
  // Starts from a default snapshot. A figure not filled in below was taken by the first snapshot
  // and must be back at its default, so the one comparison at the end also catches a counter that
  // was copied instead of taken.
  AudioStatsSnapshot want;
  want.target_latency_us = first.target_latency_us;
  // Taking a histogram clears its counts but keeps its bounds, so the vectors of zeros must have
  // the full number of buckets.
  want.processing_time_us = {first.processing_time_us.bounds, std::vector<std::uint64_t>(12, 0)};
  want.capture_read_wait_us = {first.capture_read_wait_us.bounds, std::vector<std::uint64_t>(10, 0)};
  want.capture = CaptureStatsSnapshot{};
  want.capture->backlog_duration_us = {first.capture->backlog_duration_us.bounds, std::vector<std::uint64_t>(10, 0)};
  want.capture->sample_rate = 44100;
  // The part of an output's health that outlives a snapshot: the fill targets, the histogram's
  // bounds, the rate and the channels. Callback counts and the rest fall back to their defaults.
  const auto copied_health = [](const PlaybackHealthSnapshot& taken) {
    PlaybackHealthSnapshot copy;
    copy.target_buffer_fill = taken.target_buffer_fill;
    copy.max_buffer_fill = taken.max_buffer_fill;
    copy.buffer_fill_duration_us = {taken.buffer_fill_duration_us.bounds, std::vector<std::uint64_t>(10, 0)};
    copy.sample_rate = taken.sample_rate;
    copy.channels = taken.channels;
    return copy;
  };
  want.primary = copied_health(*first.primary);
  want.monitor = copied_health(*first.monitor);
  EXPECT_EQ(second, want);
  EXPECT_EQ((*state_->capture.lock())->stats->callback_count.load(), 9u) << "never read nor reset";
}

TEST_F(AudioStatsTest, TheFirstOutputMarkRestartsAtTheSnapshotOnlyWhileCapturedAudioWaits) {
  clock_.advance(5ms);
  // A mark is kept one above its microseconds, which leaves 0 free for "no mark", the value the
  // second case expects.
  const std::uint64_t now_mark = time_mark_micros(clock_) + 1;
  const struct {
    const char* name;
    std::vector<float> waiting;
    std::uint64_t want_mark;
  } cases[] = {
      {"captured audio waits", std::vector<float>(160, 0.1f), now_mark},
      {"nothing waits", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeShared& shared = *state_->shared;
    *shared.pending_capture_samples.lock() = c.waiting;
    // An old mark in both cells, different from what either case wants, so a snapshot that left
    // them alone would be noticed.
    shared.first_output_mark.store(77);
    shared.pending_capture_since.store(77);
    take_audio_stats_snapshot(*state_);
    EXPECT_EQ(shared.first_output_mark.load(), c.want_mark);
    EXPECT_EQ(shared.pending_capture_since.load(), c.want_mark);
  }
}

TEST_F(AudioStatsTest, AMinimumNeverSetIsAbsentAndOneOfZeroIsPresent) {
  const struct {
    const char* name;
    std::uint64_t stored;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"never set", 0, std::nullopt},
      {"zero microseconds", 1, 0},
      {"half a millisecond", 501, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->jitter_stats.min_queue_at_write_us.store(c.stored);
    EXPECT_EQ(take_audio_stats_snapshot(*state_).min_queue_at_write_us, c.want);
    // Taking the minimum puts the cell back to never set, so the next interval starts without the
    // old value.
    EXPECT_EQ(state_->jitter_stats.min_queue_at_write_us.load(), 0u);
  }
}

TEST_F(AudioStatsTest, WithoutStreamsThePartsAreAbsent) {
  const AudioStatsSnapshot snapshot = take_audio_stats_snapshot(*state_);
  EXPECT_FALSE(snapshot.capture);
  EXPECT_FALSE(snapshot.primary);
  EXPECT_FALSE(snapshot.monitor);
  // No one has stored these two, and they too come back absent rather than as a latency of zero.
  EXPECT_FALSE(snapshot.first_output_latency_us);
  EXPECT_FALSE(snapshot.target_latency_us);
}

// Counters add up, maxima keep the larger value and gauges come from the newest output. With both
// present that gives 7 + 1 = 8 callbacks, a maximum of 9000 and the active monitor's 48000 Hz, not
// the retired 44100.
TEST_F(AudioStatsTest, RetiredMonitorFiguresMergeWithTheActiveMonitorsAndAreTakenOnce) {
  PlaybackHealthSnapshot retired;
  retired.callback_count = 7;
  retired.max_buffered_samples = 9000;
  retired.last_buffered_samples = 123;
  retired.sample_rate = 44100;
  retired.channels = 2;

  const struct {
    const char* name;
    bool retired;
    bool active;
  } cases[] = {
      {"retired alone", true, false},
      {"active alone", false, true},
      {"retired and active", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an active monitor, whatever the case before it installed.
    state_->monitor_output.lock()->reset();
    if (c.retired) record_retired_monitor_health(*state_, retired);
    if (c.active) {
      const auto monitor = install_monitor(48000, 1);
      host_.render<float>(monitor, 480, {});
    }
    const std::optional<PlaybackHealthSnapshot> part = take_audio_stats_snapshot(*state_).monitor;
    // The snapshot empties the retired slot; if it stayed filled, the same seven callbacks would
    // be counted again by the next snapshot.
    EXPECT_FALSE(state_->retired_monitor_health.lock()->has_value());
    ASSERT_TRUE(part);
    EXPECT_EQ(part->callback_count, (c.retired ? 7u : 0u) + (c.active ? 1u : 0u));
    EXPECT_EQ(part->max_buffered_samples, c.retired ? 9000u : 0u) << "the larger maximum";
    EXPECT_EQ(part->sample_rate, c.active ? 48000u : 44100u) << "the newest output's gauges";
    EXPECT_EQ(part->last_buffered_samples, c.active ? 0u : 123u);
    // With the retired monitor alone the part may now be absent, and with an active one it is
    // present with a count of zero; value_or lets one check serve both.
    EXPECT_FALSE(take_audio_stats_snapshot(*state_).monitor.value_or(PlaybackHealthSnapshot{}).callback_count);
  }
}

TEST_F(AudioStatsTest, AStarvationRunStillGoingCountsInTheLongestGapAndKeepsRunning) {
  install_primary();
  PlaybackHealth& health = *(*state_->primary_output.lock())->cells.health;
  health.longest_gap_frames.store(100);
  health.current_gap_frames.store(500);

  // The gap reported is the larger of the finished 100 frames and the running 500. The finished
  // one is then cleared and the running one left, so the next snapshot compares 0 with 500 and
  // reports 500 again.
  EXPECT_EQ(take_audio_stats_snapshot(*state_).primary->longest_gap_frames, 500u);
  EXPECT_EQ(health.current_gap_frames.load(), 500u);
  EXPECT_EQ(health.longest_gap_frames.load(), 0u);
  EXPECT_EQ(take_audio_stats_snapshot(*state_).primary->longest_gap_frames, 500u) << "the run is still going";
}

}  // namespace
}  // namespace kivo::audio::audio_stats_test
