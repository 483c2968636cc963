/*
 * Interpolates a stream at fractional input positions, using a table of windowed-sinc rows built
 * once by the constructor. `process_chunk` puts each chunk behind 256 frames of history, steps a
 * read position through it by the inverse of the gliding ratio and calls `interpolate` for each
 * output frame. The position, the working ratio and the history carry over, so chunks must arrive
 * in stream order.
 */
#include "resample/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kivo::audio::resample_detail {
namespace {

constexpr double kCutoff = 0.95;  // of the input Nyquist frequency

// Blackman-Harris (4-term, 92 dB) at x in [-half, half], squared.
double blackman_harris_squared(double x, double half) {
  const double t = (x + half) / (2.0 * half);
  if (t < 0.0 || t > 1.0) return 0.0;
  const double a = 2.0 * std::numbers::pi * t;
  const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
  return w * w;
}

double sinc(double x) {
  // Reached at the peak tap of the first and last rows, where the division would be 0 / 0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

SincResampler::SincResampler(double nominal_ratio, double start_ratio, double relative_bound)
    : nominal_(nominal_ratio), target_(start_ratio), working_(start_ratio), bound_(relative_bound) {
  // When downsampling, the cutoff follows the lower output rate to hold back aliasing.
  const double fc = nominal_ratio < 1.0 ? kCutoff * nominal_ratio : kCutoff;
  const double half = static_cast<double>(kSincTaps) / 2.0;
  table_.assign((kSincOversampling + 1) * kSincTaps, 0.0f);
  // The extra last row gives step 127 an upper neighbour to blend with.
  for (std::size_t p = 0; p <= kSincOversampling; ++p) {
    double sum = 0.0;
    double row[kSincTaps];
    for (std::size_t k = 0; k < kSincTaps; ++k) {
      const double x = static_cast<double>(p) / kSincOversampling + (half - 1.0) - static_cast<double>(k);
      row[k] = fc * sinc(fc * x) * blackman_harris_squared(x, half);
      sum += row[k];
    }
    // Dividing by the row's sum gives every phase unity DC gain, so a constant input stays
    // constant.
    for (std::size_t k = 0; k < kSincTaps; ++k) table_[p * kSincTaps + k] = static_cast<float>(row[k] / sum);
  }
}

void SincResampler::set_target_factor(double factor) noexcept {
  if (factor >= 1.0 / bound_ && factor <= bound_) target_ = factor * nominal_;
}

// Position 5.25 gives whole 5, sub 32, row 32 and a = 0, reading buffer_[6] to buffer_[261]; the
// last of these is chunk frame 5, so nothing newer is needed.
float SincResampler::interpolate(double position) const noexcept {
  const double whole = std::floor(position);
  const double sub = (position - whole) * static_cast<double>(kSincOversampling);
  const double sub_whole = std::floor(sub);
  const auto p = std::min(static_cast<std::size_t>(sub_whole), kSincOversampling - 1);
  const auto a = static_cast<float>(sub - static_cast<double>(p));
  const float* x = &buffer_[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(whole) + 1)];
  const float* lo = &table_[p * kSincTaps];
  const float* hi = lo + kSincTaps;
  float acc_lo = 0.0f;
  float acc_hi = 0.0f;
  for (std::size_t k = 0; k < kSincTaps; ++k) {
    acc_lo += lo[k] * x[k];
    acc_hi += hi[k] * x[k];
  }
  return acc_lo + (acc_hi - acc_lo) * a;
}

std::size_t SincResampler::process_chunk(std::span<const float> chunk, std::span<float> out) noexcept {
  std::memcpy(&buffer_[kSincTaps], chunk.data(), kSincChunkFrames * sizeof(float));
  constexpr double kChunk = static_cast<double>(kSincChunkFrames);
  std::size_t produced = 0;
  double position = next_position_;
  while (position < kChunk && produced < out.size()) {
    out[produced++] = interpolate(position);
    // Gliding from 1.0 to 1.2, the ratio at position 24 is 1.1.
    const double ratio = working_ + (target_ - working_) * (position / kChunk);
    position += 1.0 / ratio;
  }
  // Ending at 48.3 makes the next chunk start at 0.3, which keeps the spacing even across the
  // boundary.
  next_position_ = position - kChunk;
  working_ = target_;
  // Keeps the newest 256 frames as history; source and destination overlap, hence memmove.
  std::memmove(buffer_.data(), &buffer_[kSincChunkFrames], kSincTaps * sizeof(float));
  return produced;
}

}  // namespace kivo::audio::resample_detail
