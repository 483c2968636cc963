#pragma once
// The output jitter buffer: a target latency from the recent capture-to-output latencies of
// speech blocks, applied to the blocks going to the playback outputs.
//
//   OutputJitterContext ctx{...};                 // the processing state's fields, locks held
//   auto adjustment = apply_output_jitter(ctx, block, side, silence, elapsed, budget);
//
// Target (`output_jitter_target`), with limit = budget + 150 ms and share = (budget + median) / 10,
// a tenth of the block and its conversion: min(limit, median + clamp(max - median + 10 ms,
// min(10 ms, share), share)) over the held latencies (median = the lower middle); in conservative
// mode fewer than 8 latencies raise it to median + share, or to the target carried over a reset
// where that is lower. Per block (`decide_output_jitter`): silence blocks are padded or trimmed
// towards the target (10 ms dead band), an empty output is primed with silence before speech, and
// during speech the excess over the target (+ the share, at least 20 ms, conservative; +20 ms
// aggressive) may be shaved by the output's callback. Where the callback may not shave (the
// conservative volume-aware voice, whose speech has no quiet samples to drop), a speech block that
// would play more than 5 ms past both the target and the longest held latency + 10 ms leaves out
// up to 10 ms (at most a quarter of the block) at its start, joined where the voice best continues
// itself (`catch_up`): a voice that never pauses comes down from the first blocks' whole share to
// its measured target instead of keeping the start's queue for good, and keeps the room a late
// block left while the record holds it. A monitor output that shares the decision
// (conservative mode) gets its share as a `MonitorJitterAdjustment` (no catch-up).
//
// Threads: the audio-passthrough thread. `apply_output_jitter` may grow the block (allocation
// only when it outgrows its capacity); it never waits or logs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivo-audio/drift.h"
#include "kivo-audio/output_latency.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/resample.h"

namespace kivo::audio {

using JitterDuration = std::chrono::nanoseconds;

inline constexpr std::size_t kJitterLatencyCapacity = 256;

// The jitter record of the processing state.
struct OutputJitterState {
  OutputJitterState() { latencies.reserve(kJitterLatencyCapacity); }

  std::vector<std::uint64_t> latencies;         // microseconds, at most 256
  std::optional<JitterDuration> carried_target;  // kept across a reset in conservative mode
  std::uint8_t next_index = 0;                   // where the next latency goes once 256 are held
  JitterMode mode = JitterMode::kOff;

  // A jitter-mode change: fresh measurements, no carried target.
  void restart(JitterMode new_mode) noexcept;
  // The output path's reset, `block` being one block's duration: in conservative mode the current
  // target (or the previous carried one when there is none) is carried over and the latencies are
  // kept; otherwise both are dropped.
  void reset_for_output_path(JitterDuration block) noexcept;
  // Appends a speech block's latency, overwriting the oldest once 256 are held.
  void record_latency(JitterDuration elapsed) noexcept;
};

// What the statistics snapshot reads. Totals and counts are taken by exchange with 0.
struct JitterStats {
  std::atomic<std::uint64_t> target_latency_us{0};      // max(target, 1); 0 until a first target
  std::atomic<std::uint64_t> reprime_total_us{0};
  std::atomic<std::uint64_t> silence_pad_total_us{0};
  std::atomic<std::uint64_t> silence_trim_total_us{0};
  std::atomic<std::uint64_t> min_queue_at_write_us{0};  // queue + 1 microseconds; 0 = none
  std::atomic<std::uint64_t> starved_after_silence{0};
  std::atomic<std::uint64_t> starved_mid_speech{0};
  std::atomic<bool> had_block{false};  // cleared by the output path's reset
  std::atomic<bool> last_block_silent{false};
  // The last speech block's figures, overwritten (not taken) by each: the held latencies' median
  // and maximum, the block's own latency and the primary output's queue when it was written.
  std::atomic<std::uint64_t> median_latency_us{0};
  std::atomic<std::uint64_t> max_latency_us{0};
  std::atomic<std::uint64_t> block_latency_us{0};
  std::atomic<std::uint64_t> queue_at_write_us{0};
  std::atomic<std::uint64_t> catch_up_total_us{0};  // left out of speech blocks, never taken
};

struct JitterDecision {
  JitterDuration reprime{0};      // silence before a speech block
  JitterDuration pad{0};          // silence after a silence block
  JitterDuration trim{0};         // quiet samples that may be cut from a silence block
  JitterDuration shave{0};        // excess the output's callback may drop during speech
  JitterDuration shave_floor{0};  // queue a shave must leave
  JitterDuration catch_up{0};     // excess a speech block may leave out at its start (conservative)
  friend bool operator==(const JitterDecision&, const JitterDecision&) = default;
};

struct MonitorJitterAdjustment {
  std::uint64_t prepend_zeros = 0;
  std::uint64_t append_zeros = 0;
  std::uint64_t trim_quiet_tail = 0;
  friend bool operator==(const MonitorJitterAdjustment&, const MonitorJitterAdjustment&) = default;
};

// A duration as samples at `rate`: (whole microseconds x rate + 500000) / 1000000.
std::uint64_t duration_to_samples(JitterDuration d, std::uint32_t rate) noexcept;

std::optional<JitterDuration> output_jitter_target(const OutputJitterState& jitter, JitterDuration budget) noexcept;

JitterDecision decide_output_jitter(const OutputJitterState& jitter, bool silence, JitterDuration elapsed,
                                    JitterDuration queued, JitterDuration block, JitterDuration budget) noexcept;

// Leaves out `most` samples or up to 10 ms fewer from the start of `block` (and of `side`, alike):
// the cut whose following 5 ms best continue the block's first 5 ms (the crossfade's score), which
// are crossfaded into them. The samples left out; none when the block is shorter than `most` and
// the join. `rate` is the block's.
std::size_t leave_out_block_start(std::vector<float>& block, std::vector<float>* side, std::size_t most,
                                  std::uint32_t rate) noexcept;

// The processing state's fields the jitter step uses. The caller holds the locks of the two
// outputs (primary before monitor), of `jitter`, `monitor_drift` and `monitor_resampler` for the
// call; the processing state reads `latency_mode` under its own lock first.
struct OutputJitterContext {
  JitterMode jitter_mode = JitterMode::kOff;
  bool conversion_block_mode = false;   // latency_mode is ConversionBlock
  PlaybackStream* primary = nullptr;    // present primary output
  PlaybackStream* monitor = nullptr;    // present monitor output
  bool monitor_enabled = false;
  std::uint32_t output_rate = 48000;    // rate of `block`
  bool monitor_drift_compensation = false;
  bool volume_aware = true;             // RealtimeShared's volume_aware != 0
  OutputJitterState& jitter;
  JitterStats& stats;
  DriftMonitor& monitor_drift;
  VariableRatioResampler& monitor_resampler;
};

// One output block through the jitter buffer, changed in place: primed before speech, padded or
// trimmed in silence (`side`, when given, alike), the outputs' shave cells and data horizons set,
// monitor drift sampled during speech. Does nothing with jitter off or outside ConversionBlock
// mode. Returns the monitor's share when the monitor shares the decision.
std::optional<MonitorJitterAdjustment> apply_output_jitter(OutputJitterContext& ctx, std::vector<float>& block,
                                                           std::vector<float>* side, bool silence,
                                                           JitterDuration elapsed, JitterDuration budget);

}  // namespace kivo::audio
