/*
 * Turns raw output snapshots into shared session counters on each tick, and into one log line at
 * the end. The tick mostly overwrites gauges with the latest snapshot. Two values depend on
 * earlier ticks: the stall count, which compares callback counts between ticks, and the active
 * playback time, which adds up. The text functions keep no state and build on each other, from one
 * snapshot to the whole line to the log call.
 */
#include "app/live/voice_session/playback_health.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo-base/log.h"

namespace kivo::app {

// An absent output writes zeros rather than leaving the last values, so readers don't see figures
// of a closed output. The tick only touches atomics.
void run_playback_health_tick(SessionPlaybackCounters& counters,
                              const std::optional<audio::PlaybackHealthSnapshot>& primary,
                              const std::optional<audio::PlaybackHealthSnapshot>& monitor,
                              const PlaybackTickFacts& facts) noexcept {
  // Each counter stands alone and orders no other memory, so relaxed is enough. A reader may
  // therefore see some counters from this tick and others from the one before.
  constexpr auto relaxed = std::memory_order_relaxed;
  counters.primary_present.store(primary.has_value(), relaxed);
  if (primary) {
    // Stores the new count and fetches the old one in one step, making this tick the baseline for
    // the next.
    const std::uint64_t previous = counters.last_primary_callback_count.exchange(primary->callback_count, relaxed);
    // Zero means there is no baseline yet, so a first tick or an output that hasn't had a callback
    // isn't a stall. Counts of 0, 120, 120, 120, 125 on successive ticks give stall ticks of 0, 0,
    // 1, 2, 0.
    if (previous != 0 && previous == primary->callback_count) {
      counters.primary_stall_ticks.fetch_add(1, relaxed);
    } else {
      counters.primary_stall_ticks.store(0, relaxed);
    }
    counters.primary_underruns.store(primary->underrun_count, relaxed);
    counters.primary_starved_frames.store(primary->starved_frames, relaxed);
  } else {
    // Clearing the baseline matters when an output comes back: a new one whose count happened to
    // equal the old would otherwise register as stalled at once.
    counters.last_primary_callback_count.store(0, relaxed);
    counters.primary_stall_ticks.store(0, relaxed);
    counters.primary_underruns.store(0, relaxed);
    counters.primary_starved_frames.store(0, relaxed);
  }
  counters.monitor_present.store(monitor.has_value(), relaxed);
  counters.monitor_underruns.store(monitor ? monitor->underrun_count : 0, relaxed);
  counters.monitor_starved_frames.store(monitor ? monitor->starved_frames : 0, relaxed);
  counters.primary_starvation_gaps.store(primary ? primary->starvation_gaps : 0, relaxed);
  counters.monitor_starvation_gaps.store(monitor ? monitor->starvation_gaps : 0, relaxed);
  counters.primary_empty_frames.store(primary ? primary->total_silence_frames : 0, relaxed);
  counters.monitor_empty_frames.store(monitor ? monitor->total_silence_frames : 0, relaxed);
  counters.primary_server_underflows.store(primary ? primary->server_underflows : 0, relaxed);
  counters.monitor_server_underflows.store(monitor ? monitor->server_underflows : 0, relaxed);
  // Time counts only while the converted voice is really heard: voice path on, not muted by a
  // fault, an output open, a voice present and a level of at least 30, which is an RMS of 0.003.
  if (facts.voice_path && !facts.rvc_fault && primary && facts.voice_present &&
      facts.output_level >= kActivePlaybackLevel) {
    // The cap keeps a late tick from crediting time nobody measured: 500 ms adds 500, but 4000 ms
    // after a blocked loop adds 1000. The sum is not reset here.
    counters.active_playback_ms.fetch_add(std::min(facts.elapsed_ms, kMaxActivePlaybackStepMs), relaxed);
  }
}

// The record is written in two parts into one string. The first leaves the outer brace open and
// the second closes it, so neither is complete alone; doubled braces are fmt's escape for a
// literal one. The arguments are matched by position, so a new field needs its place in both the
// format and the list.
std::string playback_health_text(const std::optional<audio::PlaybackHealthSnapshot>& snapshot) {
  if (!snapshot) return "None";
  const audio::PlaybackHealthSnapshot& s = *snapshot;
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out,
                 "Some(PlaybackHealthSnapshot {{ sample_rate: {}, channels: {}, target_buffer_fill: {}, "
                 "max_buffer_fill: {}, last_buffered_samples: {}, max_buffered_samples: {}, underrun_count: {}, "
                 "starved_frames: {}, drop_count: {}, last_callback_frames: {}, last_silence_frames: {}, "
                 "total_silence_frames: {}, callback_count: {}, ",
                 s.sample_rate, s.channels, s.target_buffer_fill, s.max_buffer_fill, s.last_buffered_samples,
                 s.max_buffered_samples, s.underrun_count, s.starved_frames, s.drop_count, s.last_callback_frames,
                 s.last_silence_frames, s.total_silence_frames, s.callback_count);
  fmt::format_to(out,
                 "buffer_fill_duration_us: AtomicHistogramSnapshot {{ upper_bounds: [{}], counts: [{}] }}, "
                 "starvation_gaps: {}, longest_gap_frames: {}, quiet_shaved_frames: {}, server_underflows: {} }})",
                 fmt::join(s.buffer_fill_duration_us.bounds, ", "), fmt::join(s.buffer_fill_duration_us.counts, ", "),
                 s.starvation_gaps, s.longest_gap_frames, s.quiet_shaved_frames, s.server_underflows);
  return text;
}

// Kept apart from the logging, so the exact line can be had without writing a record.
std::string session_playback_health_line(const std::optional<audio::PlaybackHealthSnapshot>& primary,
                                         const std::optional<audio::PlaybackHealthSnapshot>& monitor) {
  return fmt::format("SESSION_PLAYBACK_HEALTH session=\"passthrough\" primary={} monitor={}",
                     playback_health_text(primary), playback_health_text(monitor));
}

void log_session_playback_health(const std::optional<audio::PlaybackHealthSnapshot>& primary,
                                 const std::optional<audio::PlaybackHealthSnapshot>& monitor) {
  // The line contains braces, so it is passed as an argument; used as the format string itself it
  // would be parsed for placeholders.
  base::logger("app_lib")->info("{}", session_playback_health_line(primary, monitor));
}

}  // namespace kivo::app
