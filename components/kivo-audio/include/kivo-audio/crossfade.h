#pragma once
// The SOLA crossfade that joins converted blocks: each converted block is longer than the block it
// answers; the step finds the offset at which it best continues the tail kept from the previous
// block, emits one block from there, blends its start with that tail through a raised-cosine
// crossfade and keeps the new tail.
//
//   sola_crossfade(state, converted, block_len_at_model_rate, 40000, 48000, emitted);
//
// Threads: the audio-passthrough thread. `sola_buffer` is locked, then the crossfade window cache,
// for the whole step. The emitted block and the padded copy of a short output reuse their buffers
// (the latter the state's conversion scratch), so a steady voice allocates nothing here; the
// windows are rebuilt only when the crossfade length changes.

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::audio {

struct RealtimeState;

// The crossfade windows, built for one crossfade length. fade_in[i] + fade_out[i] = 1: the first
// `lead_fraction` of the region is the old tail alone, from `end_fraction` on the new audio alone.
struct CrossfadeWindows {
  bool present = false;
  std::uint64_t length = 0;
  float lead_fraction = 0.1f;
  float end_fraction = 0.9f;
  std::vector<float> fade_out;  // weight of the old tail, 1 -> 0
  std::vector<float> fade_in;   // weight of the new audio, 0 -> 1
};

// Rebuilds `windows` for `n` samples unless they are already built for that length; true when built.
bool ensure_crossfade_windows(CrossfadeWindows& windows, std::uint64_t n);

// Over min(len x, len y) samples: dot = sum x[i] y[i], norm = sqrt(sum x[i]^2) + 0.000001.
struct SolaScoreParts {
  float dot = 0.0f;
  float norm = 0.0f;
};
// The 8-wide fused multiply-add form when the processor has it, else the 4-wide scalar form.
SolaScoreParts sola_dot_and_norm(std::span<const float> x, std::span<const float> y) noexcept;
SolaScoreParts sola_dot_and_norm_scalar(std::span<const float> x, std::span<const float> y) noexcept;
// Whether the processor runs the fused multiply-add form; `sola_dot_and_norm_fma` only then.
bool sola_fma_available() noexcept;
SolaScoreParts sola_dot_and_norm_fma(std::span<const float> x, std::span<const float> y) noexcept;

// The sizes of one SOLA step, samples at the output rate.
struct SolaSizes {
  std::uint64_t expected_frame = 0;
  std::uint64_t crossfade_frame = 0;
  std::uint64_t sola_search_frame = 0;
  std::uint64_t block_frame = 0;  // samples to emit
  std::uint64_t needed = 0;
};
SolaSizes sola_sizes(std::uint64_t output_len, std::uint64_t block_len, std::uint64_t crossfade_samples,
                     std::uint32_t model_rate, std::uint32_t out_rate) noexcept;

// The block to emit at `out_rate` from `output` (the converted block at `out_rate`), into `emitted`
// (its buffer reused); `block_len` is the captured block's length at `model_rate`, the rate the
// block was converted at. An output too short to emit 480 samples gives max(expected_frame, 480)
// zeros and leaves the kept tail alone.
void sola_crossfade(RealtimeState& state, std::span<const float> output, std::uint64_t block_len,
                    std::uint32_t model_rate, std::uint32_t out_rate, std::vector<float>& emitted);

}  // namespace kivo::audio
