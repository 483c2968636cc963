#pragma once
// The per-block output step: every block of the conversion path, converted speech or the silence
// emitted in its place, and every fast-voice block reaches the outputs here.
//
//   OutputBlockContext context{.marker = pair, .speech = true};
//   if (auto r = process_output_block(state, block, model_rate, 0.01f, captured_at, context); !r) ...;
//
// In order: to the output rate, the effect hooks, the tail fade, the crossfade from the dry chunk
// armed at Resume (voice_handover.h), the jitter buffer, the output stage (or plain volume) with
// the level meters, the primary and monitor pushes (the primary's newest samples kept for Pause),
// the echo reference; then the block counters, the processing-time histogram and the load record. Every
// hundredth block, when DEBUG is enabled for rvc_audio::realtime, the METRICS and PLAYBACK_HEALTH
// lines. The effects path does not come here: it writes through output_writer.h.
//
// Threads: the audio-passthrough thread; one lock at a time except as output_writer.h and the
// jitter step describe. Block copies live in the state's `output_block_scratch` and the stereo side
// buffer is pooled, so that once they have grown to the blocks' size the step allocates nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/output_jitter.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/realtime_streams.h"

namespace kivo::audio {

struct OutputBlockContext {
  std::optional<CapturePair> marker;  // pushed with the block when it is speech
  // When present, the jitter buffer measures this block's latency from here instead of from the
  // capture instant.
  std::optional<base::Clock::MonotonicTime> latency_origin;
  std::uint32_t fade_remaining = 0;   // blocks left in a running tail fade (3, 2, 1)
  bool fade_active = false;
  bool speech = true;                 // false: silence emitted in place of speech
};

// Microseconds since the clock's time origin (its monotonic epoch), saturating; 0 before it. A
// time mark stores this plus 1 so that 0 can mean "none" (`first_output_mark`).
std::uint64_t time_mark_micros(const base::Clock& clock) noexcept;

// The success value of the block entries: false when the captured block was empty.
struct BlockOutcome {
  bool delivered = false;
};

// `samples` itself when every sample is finite, normal or zero and within [-1, 1]; otherwise a
// cleaned copy (NaN, infinite, subnormal -> 0, the rest clamped).
using SanitizedBlock = std::variant<std::span<const float>, std::vector<float>>;
SanitizedBlock sanitize_block(std::span<const float> samples);
// The same in `out`'s storage: `samples` itself when clean, else `out` holding the cleaned copy
// (allocating only when `out` must grow).
std::span<const float> sanitize_into(std::span<const float> samples, std::vector<float>& out);
std::span<const float> view(const SanitizedBlock& block) noexcept;

// `sanitize_block` at a monitor volume of exactly 100 %, otherwise a new block of samples x volume,
// cleaned.
SanitizedBlock scale_monitor_block(RealtimeState& state, std::span<const float> samples);

// One block (mono, `input_rate`) through the output step. `capture_block_seconds` is the duration of
// the captured block this output answers and its budget; `capture_instant` when it was captured.
// The only error is a failed conversion to the output rate (then nothing changes).
std::expected<void, AudioError> process_output_block(RealtimeState& state, std::span<const float> samples,
                                                     std::uint32_t input_rate, float capture_block_seconds,
                                                     base::Clock::MonotonicTime capture_instant,
                                                     const OutputBlockContext& context);

// A fast-voice block at 24000 Hz: to the output rate, then `process_output_block` as speech with
// the input's marker, preparation time and duration.
std::expected<BlockOutcome, AudioError> process_fast_voice_output_block(RealtimeState& state,
                                                                        std::span<const float> samples,
                                                                        const FastVoiceInput& input);

// Runs the effect hooks on a block at the output rate, in place. With stereo output active the
// result is the side block (borrowed from the pool: give it back with `recycle_side_buffer`).
std::optional<std::vector<float>> run_effect_hooks(RealtimeState& state, std::vector<float>& block);

// Keeps whichever of the pooled side buffer and `buffer` has the larger capacity.
void recycle_side_buffer(RealtimeState& state, std::vector<float> buffer);

// The jitter step on the state's outputs (the primary, then the monitor when enabled), with their
// locks held for the call; see output_jitter.h. Nothing with jitter off or outside the conversion
// block latency mode.
std::optional<MonitorJitterAdjustment> apply_output_jitter(RealtimeState& state, std::vector<float>& block,
                                                           std::vector<float>* side, bool silence,
                                                           JitterDuration elapsed, JitterDuration budget);

// The primary's and the monitor's playback counters, read without resetting anything; none for an
// absent output.
std::pair<std::optional<PlaybackHealthSnapshot>, std::optional<PlaybackHealthSnapshot>> snapshot_playback_health(
    RealtimeState& state);

}  // namespace kivo::audio
