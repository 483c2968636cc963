#pragma once
// The kernel of VariableRatioResampler: a windowed-sinc interpolator with a ramped ratio.
//
// 256 taps, 128 oversampling steps between taps with linear interpolation between adjacent
// steps, a Blackman-Harris window squared, cutoff 0.95 of the input Nyquist frequency (times the
// ratio when the ratio is below 1). Input arrives in chunks of exactly 48 frames; the output is
// delayed by 128 input frames (half the sinc length) so that it needs no look-ahead. Within a
// chunk the ratio glides linearly from the working ratio to the target, reaching it at the
// chunk's end.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kivo::audio::resample_detail {

inline constexpr std::size_t kSincTaps = 256;
inline constexpr std::size_t kSincOversampling = 128;
inline constexpr std::size_t kSincChunkFrames = 48;

class SincResampler {
 public:
  // `ratio` (output / input) > 0 and finite; `relative_bound` >= 1 limits later target changes to
  // [ratio / bound, ratio x bound] of `nominal_ratio`.
  SincResampler(double nominal_ratio, double start_ratio, double relative_bound);

  double nominal_ratio() const noexcept { return nominal_; }
  double target_ratio() const noexcept { return target_; }
  double working_ratio() const noexcept { return working_; }
  // Moves the target to factor x nominal when factor lies within [1 / bound, bound].
  void set_target_factor(double factor) noexcept;

  // One 48-frame chunk in; returns the frames written to `out` (room for at most
  // floor(ratio x 48 x bound + 10) frames). Allocation-free.
  std::size_t process_chunk(std::span<const float> chunk, std::span<float> out) noexcept;

 private:
  float interpolate(double position) const noexcept;

  double nominal_;
  double target_;
  double working_;
  double bound_;
  double next_position_ = 0.0;  // chunk-relative input position of the next output frame
  std::vector<float> table_;    // (kSincOversampling + 1) rows of kSincTaps
  std::array<float, kSincTaps + kSincChunkFrames> buffer_{};
};

}  // namespace kivo::audio::resample_detail
