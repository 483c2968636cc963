/*
 * Collects the realtime counters into one snapshot and starts the next interval. Interval counters
 * are read with an exchange to 0 or with take(), so each event is reported in one snapshot only,
 * and two callers would split the counts between them. Levels such as the target latency are only
 * loaded. Each stream slot is locked on its own and released before the next one.
 */
#include "kivo-audio/audio_stats.h"

#include <utility>

#include "kivo-audio/monitor_opener.h"
#include "kivo-audio/output_block.h"

namespace kivo::audio {

namespace {

// A counter whose stored 0 means none.
std::optional<std::uint64_t> present(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

CaptureStatsSnapshot take_capture_stats(CaptureStream& capture) {
  CaptureStats& stats = *capture.stats;
  CaptureStatsSnapshot snapshot;
  snapshot.backlog_duration_us = stats.backlog_duration_us.take();
  snapshot.callback_tally = stats.callback_tally.exchange(0);
  snapshot.dropped_samples = stats.dropped_samples.exchange(0);
  snapshot.overrun_callbacks = stats.overrun_callbacks.exchange(0);
  snapshot.peak_backlog_samples = stats.peak_backlog_samples.exchange(0);
  // A property of the stream, not a count, so it is read without a reset.
  snapshot.sample_rate = capture.config.sample_rate;
  return snapshot;
}

std::optional<PlaybackHealthSnapshot> take_output_health(Locked<std::optional<PlaybackStream>>& slot) {
  auto output = slot.lock();
  if (!output->has_value()) return std::nullopt;
  return take_playback_health(**output);
}

}  // namespace

AudioStatsSnapshot take_audio_stats_snapshot(RealtimeState& state) {
  RealtimeShared& shared = *state.shared;
  JitterStats& jitter = state.jitter_stats;
  AudioStatsSnapshot snapshot;

  snapshot.first_output_latency_us = present(shared.first_output_latency_us.exchange(0));

  // Marks are stored one microsecond up because 0 means no mark: a clock at 0 is stored as 1.
  const std::uint64_t now = saturating_add(time_mark_micros(*state.clock), 1);
  const bool capture_waiting = !shared.pending_capture_samples.lock()->empty();
  const std::uint64_t mark = capture_waiting ? now : 0;
  shared.pending_capture_since.store(mark);
  shared.first_output_mark.store(mark);

  snapshot.timed_blocks = shared.timed_blocks.exchange(0);
  snapshot.deadline_misses = shared.deadline_misses.exchange(0);
  snapshot.processing_time_us = shared.processing_time_us.take();
  snapshot.capture_read_wait_us = shared.capture_read_wait_us.take();

  // Stored one up as well, so that an empty queue can be told from no measurement: 1 means 0 us, 0
  // means nothing was written.
  if (const std::uint64_t stored = jitter.min_queue_at_write_us.exchange(0); stored != 0) {
    snapshot.min_queue_at_write_us = stored - 1;
  }
  snapshot.target_latency_us = present(jitter.target_latency_us.load());
  snapshot.reprime_total_us = jitter.reprime_total_us.exchange(0);
  snapshot.silence_pad_total_us = jitter.silence_pad_total_us.exchange(0);
  snapshot.silence_trim_total_us = jitter.silence_trim_total_us.exchange(0);
  snapshot.starved_after_silence = jitter.starved_after_silence.exchange(0);
  snapshot.starved_mid_speech = jitter.starved_mid_speech.exchange(0);

  {
    auto capture = state.capture.lock();
    if (capture->has_value()) snapshot.capture = take_capture_stats(**capture);
  }
  snapshot.primary = take_output_health(state.primary_output);
  std::optional<PlaybackHealthSnapshot> current_monitor = take_output_health(state.monitor_output);

  std::optional<PlaybackHealthSnapshot> retired;
  // Swapping with an empty optional takes the retired health and clears the slot in one step under
  // its lock, so it is not counted again next time.
  std::swap(retired, *state.retired_monitor_health.lock());
  // Both exist when a monitor was retired and another is open within one interval; their figures
  // then merge. Otherwise the one that exists is reported, or none.
  if (retired && current_monitor) {
    snapshot.monitor = PlaybackHealthSnapshot::merge(*retired, *current_monitor);
  } else {
    snapshot.monitor = retired ? std::move(retired) : std::move(current_monitor);
  }
  return snapshot;
}

}  // namespace kivo::audio
