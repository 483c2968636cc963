#pragma once
// Convolution of a signal with a long impulse response, sample by sample, with no added delay
// (W. G. Gardner, "Efficient convolution without input-output delay", JAES 43(3), 1995, with
// uniform partitions per segment).
//
//   ZeroLatencyConvolver convolver(impulse_response);   // allocates every buffer and plan
//   for (float& x : block) x = convolver.process_sample(x);
//
// The first 128 taps run in direct form. Taps 128..1023 form segment A (blocks of 128 samples,
// 256-point transforms) and taps 1024.. segment B (blocks of 1024, 2048-point transforms); both are
// uniformly partitioned overlap-save convolutions. A segment's block ending at sample c is added
// into a 4096-sample output ring from sample c + 1 on, which is exactly the offset of its taps, so
// the output at every sample is the whole linear convolution.
//
// An input block of zeros (a NaN is not zero) costs no forward transform, and a segment whose
// every delay-line slot is silent does no work at all.
//
// `process_sample` and `reset` allocate nothing; one thread at a time.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fft/complex_fft.h"

namespace kivo::dsp {

// One uniformly partitioned overlap-save segment: block size n, transform size 2n, one partition
// spectrum per n taps of its piece of the impulse response.
class PartitionedSegment {
 public:
  // `piece` is not empty.
  PartitionedSegment(std::size_t block_size, std::span<const float> piece);

  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t partitions() const noexcept { return partitions_; }
  std::uint64_t transform_count() const noexcept { return transform_count_; }

  // The input buffer: the previous block followed by the current one (2 x block size samples).
  std::span<float> input() noexcept { return input_; }

  // Convolves the current input buffer and adds its block of output into `accumulator` (a ring
  // whose size is a power of two) from index `start` on; then the caller moves the current block
  // into the first half of the input buffer.
  void process_block(std::span<float> accumulator, std::uint64_t start) noexcept;

  void reset() noexcept;

 private:
  std::size_t block_size_;
  std::size_t transform_size_;
  std::size_t partitions_;
  std::vector<std::complex<float>> spectra_;  // partitions x transform size
  std::vector<std::complex<float>> delay_line_;  // partitions x transform size
  std::vector<std::uint8_t> silent_;
  std::size_t position_ = 0;
  std::vector<float> input_;
  std::vector<std::complex<float>> work_;
  std::vector<std::complex<float>> sum_;
  ComplexFft fft_;
  std::uint64_t transform_count_ = 0;
};

class ZeroLatencyConvolver {
 public:
  static constexpr std::size_t kHeadTaps = 128;
  static constexpr std::size_t kSegmentABlock = 128;
  static constexpr std::size_t kSegmentBBlock = 1024;
  static constexpr std::size_t kAccumulatorSize = 4096;

  explicit ZeroLatencyConvolver(std::span<const float> impulse_response);

  float process_sample(float x) noexcept;
  // Clears all running state; keeps the impulse response.
  void reset() noexcept;

  // Partitions of segment A and B; 0 for a segment that was not built.
  std::size_t segment_a_partitions() const noexcept { return segment_a_ ? segment_a_->partitions() : 0; }
  std::size_t segment_b_partitions() const noexcept { return segment_b_ ? segment_b_->partitions() : 0; }
  // Forward and inverse transforms made by both segments since construction.
  std::uint64_t transform_count() const noexcept;

 private:
  std::vector<float> head_taps_;  // kHeadTaps
  std::size_t first_head_tap_ = 0;
  std::vector<float> history_;  // 2 x kHeadTaps: the last 128 inputs twice over
  std::size_t ring_position_ = 0;
  std::optional<PartitionedSegment> segment_a_;
  std::optional<PartitionedSegment> segment_b_;
  std::vector<float> accumulator_;  // kAccumulatorSize
  std::uint64_t counter_ = 0;
};

}  // namespace kivo::dsp
