#pragma once
// Delivering a finished block at the output rate: through the output stage to the primary output,
// at the monitor's own rate and volume to the headphone monitor, and to the echo canceller's
// far-end reference.
//
//   write_effects_block(state, block);              // the effects voice, mono
//   write_effects_block_pair(state, mid, side);     // the effects voice, stereo when active
//   write_output_block(state, block, MonitorFeed{copy, adjustment});        // the conversion path
//   write_stereo_output_block(state, mid, side, feed, marker);
//
// The mono form hands over to the stereo form whenever stereo output is active; the stereo form
// carries a side signal beside the mid (the output callback plays mid + side and mid - side).
// Nothing non-finite or outside [-1, 1] reaches an output: the output stage flushes its results
// and every monitor buffer is cleaned. A monitor block that cannot be resampled is dropped and
// raises `monitor_resample_failed`.
//
// Threads: the audio-passthrough thread. Lock order: `stereo_scratch` (stereo form), then
// `output_stage`; inside it `primary_output` (released again), then `monitor_output` with
// `monitor_rate`, `monitor_scratch` and `monitor_resampler` inside it. Steady state allocates
// nothing: the buffers live in the state and grow only for a longer block than any before (the
// echo reference at a rate other than the capture rate excepted, see `feed_echo_reference`).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo-audio/output_jitter.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

// What the monitor receives instead of the block itself, aligned by the jitter step's share.
struct MonitorFeed {
  std::span<const float> samples;
  MonitorJitterAdjustment adjustment;
};

struct StereoMonitorFeed {
  std::span<const float> mid;
  std::optional<std::span<const float>> side;
  MonitorJitterAdjustment adjustment;
};

// Quiet, for trimming a monitor copy's tail: |x| at most this (the f32 nearest 1e-4).
inline constexpr float kQuietSampleLevel = 0.0001f;

// `set_output_latency_mode(Default)`, then `write_output_block` without a feed; the frames
// `read_capture_frame` announced for the effects voice count as delivered. An output with
// nothing pushed since its start or the last reset of the output path (the primary, and the monitor
// while it is on) first gets half its fill target in silence (10 ms), so that the queue rides out a
// captured block that comes a period late or early.
void write_effects_block(RealtimeState& state, std::span<const float> block);

// `set_output_latency_mode(Default)` and the same lead, then the stereo form when stereo output is
// active, else the mono form with the mid alone.
void write_effects_block_pair(RealtimeState& state, std::span<const float> mid, std::span<const float> side);

void write_output_block(RealtimeState& state, std::span<const float> block, std::optional<MonitorFeed> feed);

void write_stereo_output_block(RealtimeState& state, std::span<const float> mid,
                               std::optional<std::span<const float>> side, std::optional<StereoMonitorFeed> feed,
                               std::optional<CapturePair> marker);

// Appends `block` (at `block_rate`), converted to the capture rate and cleaned, to the echo
// canceller's far-end reference, keeping its newest 48000 samples. Nothing while echo cancellation
// is off. A failed conversion logs a WARN and skips the block. At the capture rate nothing is
// allocated once the reference is full; at another rate each call allocates the converted copy.
void feed_echo_reference(RealtimeState& state, std::span<const float> block, std::uint32_t block_rate);

// `out` becomes `samples` x the monitor volume, cleaned (no multiplication at exactly 100 %).
void scale_monitor_block_into(RealtimeState& state, std::span<const float> samples, std::vector<float>& out);

// Shapes a monitor copy in place: zeros before and after, then at most `trim_quiet_tail` quiet
// samples cut from the end; the monitor output's data horizon is lowered by the samples cut (never
// below its requested frames).
void apply_monitor_jitter_adjustment(PlaybackStream& monitor_output, std::vector<float>& samples,
                                     const MonitorJitterAdjustment& adjustment);

}  // namespace kivo::audio
