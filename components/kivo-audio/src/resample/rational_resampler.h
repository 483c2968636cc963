#pragma once
// The kernel of BlockResampler: an exact rational-ratio polyphase resampler.
//
// The ratio L / M (output / input, reduced by the rates' gcd) is served in internal blocks of
// `block_in` = c x M input frames giving `block_out` = c x L output frames, c = ceil(chunk / 2 /
// M), so each call emits only whole blocks and keeps the rest of its input; a call that asks for
// every sample also emits those outputs of the block still filling whose input has arrived, and
// the next call goes on from there. Output frame k is the input interpolated at k x M / L - delay
// with a Kaiser-windowed sinc (beta 9, 16 zero crossings each side at the lower of the two Nyquist
// frequencies, cutoff 0.95 of it), each phase normalised to unity DC gain. The coefficient table
// holds L phases of `taps` coefficients.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::audio::resample_detail {

class RationalResampler {
 public:
  // Rates must be > 0 (checked by the caller). Allocates the table and the input buffer.
  RationalResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_frames);

  // Largest number of frames one call of `process` with `chunk_frames` input produces.
  std::size_t max_output_per_chunk() const noexcept { return max_output_; }
  // Filter delay in output frames.
  std::size_t delay_frames() const noexcept { return delay_out_; }

  // Consumes `input` (at most `chunk_frames` frames), writes the output blocks it completes to
  // `out` (room for max_output_per_chunk) and returns the frames written. With kEverySample, the
  // block still filling also gives every output frame whose newest input frame has arrived.
  // Allocation-free.
  enum class Emit : std::uint8_t { kWholeBlocks, kEverySample };
  std::size_t process(std::span<const float> input, std::span<float> out, Emit emit = Emit::kWholeBlocks) noexcept;

 private:
  std::size_t l_;
  std::size_t m_;
  std::size_t taps_;
  std::size_t block_in_;
  std::size_t block_out_;
  std::size_t chunk_frames_;
  std::size_t max_output_;
  std::size_t delay_out_;
  std::vector<float> table_;   // phase-major, taps reversed so each output is a dot product
  std::vector<float> buffer_;  // taps - 1 history frames, then the queued input
  std::size_t queued_ = 0;     // frames after the history
  // The block at the front of the queue: output frames already emitted of it, and where the next
  // one's taps start (input frames from the block's start, and its phase).
  std::size_t emitted_ = 0;
  std::size_t base_ = 0;
  std::size_t phase_ = 0;
};

}  // namespace kivo::audio::resample_detail
