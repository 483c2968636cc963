#pragma once
// The two ways the conversion block treats quiet input. Gate-based: after a non-silent block three
// silent blocks are still converted with a running tail fade (one in aggressive tail cleanup), then
// conversion stops and silence is emitted while the windows keep moving. Volume-aware: every block
// is converted unless the input under the window is practically silent, and the converted audio
// follows the input's level.
//
//   GateDecision gate = evaluate_silence_gate(state, preprocess_result);
//   if (!gate.convert) return flush_skipped_block(state, processed, {capture_rate, origin});
//
// Threads: the audio-passthrough thread; `silence_hold` is atomic, `rolling_input` and
// `sola_buffer` are read under their locks.

#include <cstdint>
#include <span>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/output_block.h"
#include "kivo-audio/preprocessing.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

inline constexpr std::uint32_t kSilenceHoldBlocks = 3;
// Below this input level the volume-aware profile emits silence instead of converting.
inline constexpr float kVolumeAwareFloor = 0.00001f;

struct GateDecision {
  bool convert = true;
  std::uint32_t hold = kSilenceHoldBlocks;  // the fade remaining of the block's output context
  bool fade_active = false;

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

GateDecision evaluate_silence_gate(RealtimeState& state, const PreprocessResult& result);

struct SkippedBlockTiming {
  std::uint32_t capture_rate = 48000;
  base::Clock::MonotonicTime origin;  // the latency origin, or the block's start
};

// Emits silence of the skipped block's duration at the output rate (through the effect hooks and
// the jitter step), keeps the windows moving with zeros and empties the SOLA tail; in tail cleanup
// modes fade_reset and aggressive the output path is reset first.
BlockOutcome flush_skipped_block(RealtimeState& state, std::span<const float> processed, const SkippedBlockTiming& timing);

// RMS of the block that ends `crossfade_samples` before the newest sample of `rolling_input`.
float window_input_rms(RealtimeState& state, std::uint64_t block_len);

// `out` becomes zeros as long as `rolling_input` (its buffer reused).
void silent_window_block(RealtimeShared& shared, std::vector<float>& out);

}  // namespace kivo::audio
