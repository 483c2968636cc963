#pragma once
// A two-head pitch shifter whose ratio may change on every sample, one per harmonizer voice.
//
//   HarmonyShifter shifter;                           // 128 KiB of history, for 48000 Hz
//   float y = shifter.process_sample(x, 1.25);        // audio thread, allocates nothing
//
// The input goes into a 16384-sample circular history, stored twice side by side so that any 256
// consecutive samples from inside the circle read without wrapping. Two read heads A and B move
// through it at the ratio's speed (clamped to 0.125..8; a non-finite ratio counts as 1) and are
// crossfaded by a raised-cosine window with a 1024-sample cycle, B half a cycle behind A. When a
// head has faded out it jumps to a point 320 + q + e samples behind the newest input (q =
// ceil(512 rate / 48000), e = how far a head at this ratio gains on the input in one cycle),
// refined within +-q by normalised cross-correlation of 256-sample segments against the other
// head, so the splice continues the running waveform (the classic overlap-add splice search of
// SOLA, Roucos & Wilgus, ICASSP 1985). A head that comes within 258 samples of the input, or
// falls more than 15360 behind, is placed at once. There is no fixed latency: a head plays
// between 320 and 320 + 2q samples behind the input at ratio 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::dsp {

// w[n] = sin^2(pi n / 1024), n = 0..1023, in single precision: a periodic Hann window with
// w[n] + w[(n + 512) mod 1024] = 1. Built once on first use (thread-safe) and shared by every
// shifter; read-only afterwards.
const std::array<float, 1024>& harmonizer_window();

// One pass of the splice search: for the offsets lowest, lowest + step, ... up to highest, scores
// the 256 history samples from (base + offset) mod 16384 against `reference` (256 samples of
// energy `reference_energy`) by C / sqrt(E Ec), or 0 when that root is at most 1e-8, and moves
// `best_offset` / `best_score` to a candidate only when its score is strictly higher, so ties keep
// the smaller offset. Nothing happens when lowest > highest. step >= 1.
void best_splice_offset(std::span<const float> history, std::size_t base, std::int64_t lowest,
                        std::int64_t highest, std::int64_t step, std::span<const float> reference,
                        float reference_energy, std::int64_t& best_offset, float& best_score) noexcept;

class HarmonyShifter {
 public:
  static constexpr std::size_t kCircleSamples = 16384;
  static constexpr std::size_t kSegmentSamples = 256;
  static constexpr double kStartHeadA = 15040.0;  // 1344 samples behind the write index
  static constexpr double kStartHeadB = 15552.0;  // 832 samples behind

  explicit HarmonyShifter(std::uint32_t sample_rate = 48000);

  // Writes x, returns one output sample and moves the heads.
  float process_sample(float x, double ratio) noexcept;

  // The position for a head about to fade in, given the other head's position and the clamped
  // ratio; the result may lie at 16384 or beyond until the head next moves.
  double place_head(double reference, double ratio) const noexcept;

  // Back to the starting state: silent history, write index 0, heads at their start, phase 0.
  // Keeps the rate.
  void reset() noexcept;
  // The rate head placement is scaled for; takes effect at the next placement.
  void set_sample_rate(std::uint32_t sample_rate) noexcept { sample_rate_ = sample_rate; }

  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::size_t write_index() const noexcept { return write_index_; }
  double head_a() const noexcept { return head_a_; }
  double head_b() const noexcept { return head_b_; }
  double phase() const noexcept { return phase_; }

 private:
  std::vector<float> history_;  // 2 x kCircleSamples
  std::size_t write_index_ = 0;
  double head_a_ = kStartHeadA;
  double head_b_ = kStartHeadB;
  double phase_ = 0.0;
  std::uint32_t sample_rate_;
  const std::array<float, 1024>& window_;
};

}  // namespace kivo::dsp
