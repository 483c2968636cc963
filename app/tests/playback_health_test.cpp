// The playback health tick and the end-of-session record.

#include "app/live/voice_session/playback_health.h"

#include <gtest/gtest.h>

namespace kivo::app::playback_health_test {
namespace {

using Snapshot = audio::PlaybackHealthSnapshot;

// Feeds hand-made snapshots to run_playback_health_tick and reads the outcome from the session
// counters, then checks the text that session_playback_health_line makes of the same snapshots. A
// tick compares its snapshot with what earlier ticks left in the counters, so the order of ticks
// inside a test is part of the case, and a test that needs a clean start makes new counters. The
// snapshot helper varies just the callback count and keeps fixed nonzero trouble figures, which
// lets a test tell a copied value from an untouched zero.
Snapshot output(std::uint64_t callbacks) {
  Snapshot s;
  s.sample_rate = 48000;
  s.channels = 1;
  s.callback_count = callbacks;
  s.underrun_count = 2;
  s.starved_frames = 480;
  s.starvation_gaps = 1;
  return s;
}

// Level 30 still counts as audible while 29 does not, so these facts sit exactly on the limit.
// Tests change one fact at a time to see it alone stop the active time.
PlaybackTickFacts voice_playing(std::uint64_t elapsed_ms) {
  return {.voice_path = true, .rvc_fault = false, .voice_present = true, .output_level = 30, .elapsed_ms = elapsed_ms};
}

TEST(PlaybackHealthTest, StoppedPrimaryCallbacksCountStallTicksUntilTheNextCallback) {
  SessionPlaybackCounters counters;
  // The first tick finds 100 against a stored 0 and is no stall. The two repeats make 1 and 2, and
  // 101 puts the run of stalls back to 0 rather than lowering it by one.
  const std::uint64_t callbacks[] = {100, 100, 100, 101};
  const std::uint64_t want_stalls[] = {0, 1, 2, 0};
  for (int i = 0; i < 4; ++i) {
    run_playback_health_tick(counters, output(callbacks[i]), std::nullopt, voice_playing(500));
    EXPECT_EQ(counters.primary_stall_ticks.load(), want_stalls[i]) << "tick " << i;
  }
}

TEST(PlaybackHealthTest, AStreamThatHasNotCalledBackNeverStalls) {
  SessionPlaybackCounters counters;
  // A count of 0 equals the value that new counters hold, so a bare comparison with the last count
  // would report a stall here. A stream has to call back once before it can stall.
  for (int i = 0; i < 3; ++i) run_playback_health_tick(counters, output(0), std::nullopt, voice_playing(500));
  EXPECT_EQ(counters.primary_stall_ticks.load(), 0u);
}

TEST(PlaybackHealthTest, OnlyAMonitorOutputLeavesThePrimaryFieldsAtZero) {
  SessionPlaybackCounters counters;
  run_playback_health_tick(counters, output(7), std::nullopt, voice_playing(500));
  // The repeated count of 7 leaves a last count and a stall behind. Without these two ticks the
  // zeros expected below would also hold for counters that a tick never clears.
  run_playback_health_tick(counters, output(7), std::nullopt, voice_playing(500));
  Snapshot monitor = output(9);
  monitor.total_silence_frames = 720;
  monitor.server_underflows = 3;
  run_playback_health_tick(counters, std::nullopt, monitor, voice_playing(500));
  EXPECT_FALSE(counters.primary_present.load());
  EXPECT_TRUE(counters.monitor_present.load());
  EXPECT_EQ(counters.last_primary_callback_count.load(), 0u);
  EXPECT_EQ(counters.primary_stall_ticks.load(), 0u);
  EXPECT_EQ(counters.primary_underruns.load(), 0u);
  EXPECT_EQ(counters.primary_starved_frames.load(), 0u);
  EXPECT_EQ(counters.primary_starvation_gaps.load(), 0u);
  EXPECT_EQ(counters.primary_empty_frames.load(), 0u);
  EXPECT_EQ(counters.primary_server_underflows.load(), 0u);
  // These figures come from the shared snapshot helper, the same ones the primary had, so they
  // show the monitor's values going to the monitor's own fields.
  EXPECT_EQ(counters.monitor_underruns.load(), 2u);
  EXPECT_EQ(counters.monitor_starvation_gaps.load(), 1u);
  // The frames played with an empty queue, which the starved frames (only those the loop had
  // taken from the capture) leave out, and the server's own underflow notices.
  EXPECT_EQ(counters.monitor_empty_frames.load(), 720u);
  EXPECT_EQ(counters.monitor_server_underflows.load(), 3u);
}

TEST(PlaybackHealthTest, ActivePlaybackTimeGrowsOnlyWhileTheVoicePlaysAudibly) {
  struct Case {
    const char* name;
    PlaybackTickFacts facts;
    bool primary;
    std::uint64_t want_ms;
  };
  // Each of these four differs from a playing voice in one fact, so a wrong total points at the
  // condition that was missed.
  PlaybackTickFacts silent = voice_playing(500);
  silent.output_level = 29;
  PlaybackTickFacts faulted = voice_playing(500);
  faulted.rvc_fault = true;
  PlaybackTickFacts plain = voice_playing(500);
  plain.voice_path = false;
  PlaybackTickFacts no_voice = voice_playing(500);
  no_voice.voice_present = false;
  // One tick adds its elapsed time up to a limit of 1000 ms: 500 adds 500, but 3000 adds 1000, so
  // a long pause between ticks cannot pass for playing time.
  const Case cases[] = {
      {"playing", voice_playing(500), true, 500},
      {"a stalled loop's 3 s count as 1 s", voice_playing(3000), true, 1000},
      {"below RMS 0.003", silent, true, 0},
      {"muted by a fault", faulted, true, 0},
      {"plain path", plain, true, 0},
      {"no worker and no fast voice", no_voice, true, 0},
      {"no primary output", voice_playing(500), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters for each row, because the active time adds up: shared ones would show 1500
    // after the second row instead of 1000.
    SessionPlaybackCounters counters;
    run_playback_health_tick(counters, c.primary ? std::optional(output(5)) : std::nullopt, std::nullopt, c.facts);
    EXPECT_EQ(counters.active_playback_ms.load(), c.want_ms);
  }
}

TEST(PlaybackHealthTest, TheRecordNamesBothOutputsInTheirTextForm) {
  Snapshot primary = output(12);
  // Bounds and counts get different numbers so that swapped lists would show. The whole line is
  // compared, so a renamed, moved or added field changes the expected text.
  primary.buffer_fill_duration_us = {{1000, 5000}, {3, 4}};
  primary.server_underflows = 3;
  EXPECT_EQ(session_playback_health_line(primary, std::nullopt),
            "SESSION_PLAYBACK_HEALTH session=\"passthrough\" primary=Some(PlaybackHealthSnapshot { sample_rate: 48000, "
            "channels: 1, target_buffer_fill: 0, max_buffer_fill: 0, last_buffered_samples: 0, max_buffered_samples: "
            "0, underrun_count: 2, starved_frames: 480, drop_count: 0, last_callback_frames: 0, last_silence_frames: "
            "0, total_silence_frames: 0, callback_count: 12, buffer_fill_duration_us: AtomicHistogramSnapshot { "
            "upper_bounds: [1000, 5000], counts: [3, 4] }, starvation_gaps: 1, longest_gap_frames: 0, "
            "quiet_shaved_frames: 0, server_underflows: 3 }) monitor=None");
  EXPECT_EQ(session_playback_health_line(std::nullopt, std::nullopt),
            "SESSION_PLAYBACK_HEALTH session=\"passthrough\" primary=None monitor=None");
}

}  // namespace
}  // namespace kivo::app::playback_health_test
