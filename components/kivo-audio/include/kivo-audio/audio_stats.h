#pragma once
// The engine's figures for one stretch of live voice, collected in one call.
//
//   AudioStatsSnapshot segment = take_audio_stats_snapshot(state);   // between two blocks
//
// "Taken" figures are read and reset to zero in one atomic exchange, so the next snapshot covers
// only what happened after this one and no increment a device callback makes meanwhile is lost;
// "copied" figures (gauges, histogram bounds, targets, rates) are read without reset. The call
// also re-arms the first-output latency measurement: from this snapshot when captured audio
// already waits, else from when the session next marks waiting audio.
//
// Threads: the audio-passthrough thread, between blocks. The locks of the state are taken one at a
// time, in the order pending captured samples, capture, primary output, monitor output, retired
// monitor figures. Never fails and allocates nothing: the histograms are copied into fixed-size
// lists.

#include <cstdint>
#include <optional>

#include "kivo-audio/atomic_histogram.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

struct CaptureStatsSnapshot {
  AtomicHistogramSnapshot backlog_duration_us;
  std::uint64_t callback_tally = 0;
  std::uint64_t dropped_samples = 0;
  std::uint64_t overrun_callbacks = 0;
  std::uint64_t peak_backlog_samples = 0;
  std::uint32_t sample_rate = 0;  // Hz

  friend bool operator==(const CaptureStatsSnapshot&, const CaptureStatsSnapshot&) = default;
};

struct AudioStatsSnapshot {
  std::optional<std::uint64_t> first_output_latency_us;  // taken; none when not measured
  std::optional<std::uint64_t> target_latency_us;        // copied; none before a first target
  std::optional<std::uint64_t> min_queue_at_write_us;    // taken; none when never set
  std::uint64_t reprime_total_us = 0;
  std::uint64_t silence_pad_total_us = 0;
  std::uint64_t silence_trim_total_us = 0;
  std::uint64_t starved_after_silence = 0;
  std::uint64_t starved_mid_speech = 0;
  AtomicHistogramSnapshot processing_time_us;    // 12 buckets
  AtomicHistogramSnapshot capture_read_wait_us;  // 10 buckets
  std::uint64_t timed_blocks = 0;
  std::uint64_t deadline_misses = 0;
  std::optional<CaptureStatsSnapshot> capture;     // none without a capture stream
  std::optional<PlaybackHealthSnapshot> primary;   // none without a primary output
  // The active monitor output's figures merged after those of the monitors retired since the last
  // snapshot; none when there is neither.
  std::optional<PlaybackHealthSnapshot> monitor;

  friend bool operator==(const AudioStatsSnapshot&, const AudioStatsSnapshot&) = default;
};

AudioStatsSnapshot take_audio_stats_snapshot(RealtimeState& state);

}  // namespace kivo::audio
