/*
 * Splits a long convolution into a direct sum over the first taps and up to two FFT segments whose
 * results are written ahead of time into a shared output ring. `process_sample` computes the head,
 * takes the finished tail sample for this moment out of the ring, then gives the input to the
 * segments. When a segment's block is full, `process_block` adds one block of output that begins
 * with the next sample. The sample counter drives both block filling and ring positions, so they
 * have to stay in step.
 */
#include "effects_v2/reverb_ir_v2/zero_latency_convolver.h"

#include <algorithm>

namespace kivo::dsp {

// Each partition holds up to one block of taps followed by zeros, and the padding makes half of
// every circular convolution a valid linear one. 896 taps in blocks of 128 give 7 partitions.
PartitionedSegment::PartitionedSegment(std::size_t block_size, std::span<const float> piece)
    : block_size_(block_size),
      transform_size_(2 * block_size),
      partitions_((piece.size() + block_size - 1) / block_size),
      spectra_(partitions_ * transform_size_),
      delay_line_(partitions_ * transform_size_),
      silent_(partitions_, 1),
      input_(transform_size_, 0.0f),
      work_(transform_size_),
      sum_(transform_size_),
      fft_(transform_size_) {
  for (std::size_t k = 0; k < partitions_; ++k) {
    const std::span<std::complex<float>> spectrum(spectra_.data() + k * transform_size_, transform_size_);
    const std::size_t begin = k * block_size_;
    const std::size_t end = std::min(piece.size(), begin + block_size_);
    for (std::size_t j = begin; j < end; ++j) spectrum[j - begin] = {piece[j], 0.0f};
    fft_.forward(spectrum);
  }
}

void PartitionedSegment::process_block(std::span<float> accumulator, std::uint64_t start) noexcept {
  // Stepping backwards puts the newest spectrum at `position_`, so the block from k steps ago is
  // at `position_ + k` and meets partition k.
  position_ = (position_ + partitions_ - 1) % partitions_;
  const bool is_zero = std::all_of(input_.begin(), input_.end(), [](float s) { return s == 0.0f; });
  // A silent slot keeps its old spectrum. The flag is what stops the sum below from using it.
  silent_[position_] = is_zero ? 1 : 0;
  if (!is_zero) {
    const std::span<std::complex<float>> slot(delay_line_.data() + position_ * transform_size_, transform_size_);
    for (std::size_t j = 0; j < transform_size_; ++j) slot[j] = {input_[j], 0.0f};
    fft_.forward(slot);
    ++transform_count_;
  }
  if (std::all_of(silent_.begin(), silent_.end(), [](std::uint8_t s) { return s != 0; })) return;

  std::fill(sum_.begin(), sum_.end(), std::complex<float>{0.0f, 0.0f});
  for (std::size_t k = 0; k < partitions_; ++k) {
    const std::size_t slot = (position_ + k) % partitions_;
    if (silent_[slot] != 0) continue;
    const std::complex<float>* x = delay_line_.data() + slot * transform_size_;
    const std::complex<float>* h = spectra_.data() + k * transform_size_;
    for (std::size_t b = 0; b < transform_size_; ++b) sum_[b] += x[b] * h[b];
  }
  fft_.inverse(sum_);
  ++transform_count_;
  const float scale = 1.0f / static_cast<float>(transform_size_);
  const std::size_t mask = accumulator.size() - 1;
  // The first half of the inverse transform contains wrapped-around terms, so only the second half
  // is output.
  for (std::size_t j = 0; j < block_size_; ++j) {
    accumulator[(start + j) & mask] += sum_[block_size_ + j].real() * scale;
  }
}

void PartitionedSegment::reset() noexcept {
  std::fill(input_.begin(), input_.end(), 0.0f);
  std::fill(delay_line_.begin(), delay_line_.end(), std::complex<float>{0.0f, 0.0f});
  std::fill(silent_.begin(), silent_.end(), std::uint8_t{1});
  position_ = 0;
}

ZeroLatencyConvolver::ZeroLatencyConvolver(std::span<const float> impulse_response)
    : head_taps_(kHeadTaps, 0.0f), history_(2 * kHeadTaps, 0.0f), accumulator_(kAccumulatorSize, 0.0f) {
  const std::size_t length = impulse_response.size();
  std::copy_n(impulse_response.begin(), std::min(length, kHeadTaps), head_taps_.begin());
  first_head_tap_ = static_cast<std::size_t>(
      std::find_if(head_taps_.begin(), head_taps_.end(), [](float tap) { return tap != 0.0f; }) - head_taps_.begin());
  // With exactly 1024 taps, segment A takes the last 896 and segment B is not built; 128 taps or
  // fewer need no segment.
  if (length > kHeadTaps) {
    segment_a_.emplace(kSegmentABlock,
                       impulse_response.subspan(kHeadTaps, std::min(length, kSegmentBBlock) - kHeadTaps));
  }
  if (length > kSegmentBBlock) segment_b_.emplace(kSegmentBBlock, impulse_response.subspan(kSegmentBBlock));
}

namespace {

// Feeds one sample into a segment's input buffer and runs its block step when the block is full.
void feed_segment(PartitionedSegment& segment, float x, std::uint64_t counter, std::span<float> accumulator) noexcept {
  const std::size_t n = segment.block_size();
  const std::size_t offset = static_cast<std::size_t>(counter % n);
  const std::span<float> input = segment.input();
  input[n + offset] = x;
  if (offset == n - 1) {
    segment.process_block(accumulator, counter + 1);
    // The finished block becomes the overlap of the next one, so this copy has to follow
    // `process_block`.
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(n), n, input.begin());
  }
}

}  // namespace

float ZeroLatencyConvolver::process_sample(float x) noexcept {
  ring_position_ = (ring_position_ + kHeadTaps - 1) % kHeadTaps;
  history_[ring_position_] = x;
  // Writing each input twice, 128 apart, lets the newest 128 samples be read newest first as one
  // run without wrapping.
  history_[ring_position_ + kHeadTaps] = x;
  const float* recent = history_.data() + ring_position_;
  float head = 0.0f;
  for (std::size_t j = first_head_tap_; j < kHeadTaps; ++j) head += head_taps_[j] * recent[j];

  const std::size_t slot = static_cast<std::size_t>(counter_ % kAccumulatorSize);
  const float tail = accumulator_[slot];
  // The slot comes round again after 4096 samples and is added to, so it must be emptied once
  // read. Segments write at most 1024 samples ahead and cannot reach it early.
  accumulator_[slot] = 0.0f;
  if (segment_a_) feed_segment(*segment_a_, x, counter_, accumulator_);
  if (segment_b_) feed_segment(*segment_b_, x, counter_, accumulator_);
  ++counter_;
  return head + tail;
}

// The counter returns to 0 together with the ring and the segment inputs, since it sets the fill
// offset of each block. Transform counts carry on.
void ZeroLatencyConvolver::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  ring_position_ = 0;
  if (segment_a_) segment_a_->reset();
  if (segment_b_) segment_b_->reset();
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  counter_ = 0;
}

std::uint64_t ZeroLatencyConvolver::transform_count() const noexcept {
  return (segment_a_ ? segment_a_->transform_count() : 0) + (segment_b_ ? segment_b_->transform_count() : 0);
}

}  // namespace kivo::dsp
