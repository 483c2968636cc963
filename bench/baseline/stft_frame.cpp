// A baseline for bench/pitch_family_bench.cpp: the library's stft_frame.cpp with the direct
// envelope sums accumulated in arrays, built for the base instruction set only, compiled into the
// benchmark and timed beside the library's code. Apart from the namespace (kivo::bench::baseline)
// and the includes of the sibling copies, the text below is the library's in that form.

#include "baseline/stft_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <numbers>

#include "fft/polar.h"

namespace kivo::dsp {}

namespace kivo::bench::baseline {

using namespace kivo::dsp;

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kMagnitudeFloor = 1e-10f;

}  // namespace

std::vector<float> periodic_hann(std::size_t size) {
  std::vector<float> window(size);
  for (std::size_t n = 0; n < size; ++n) {
    window[n] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(size)));
  }
  return window;
}

float positive_angle_remainder(float phase) noexcept {
  // Below 2^31 the remainder phase - n 2 pi (n = trunc(phase / 2 pi)) has at most 53 significant
  // bits, so double arithmetic gives std::fmod's exact result; a quotient rounded across an
  // integer is corrected by one period.
  constexpr float kExactBelow = 2147483648.0f;
  float angle = 0.0f;
  if (std::fabs(phase) < kExactBelow) {
    constexpr double kPeriod = kTwoPi;
    const double x = phase;
    double remainder = x - static_cast<double>(static_cast<std::int64_t>(x / kPeriod)) * kPeriod;
    if (x > 0.0) {
      if (remainder < 0.0) remainder += kPeriod;
      if (remainder >= kPeriod) remainder -= kPeriod;
    } else {
      if (remainder > 0.0) remainder -= kPeriod;
      if (remainder <= -kPeriod) remainder += kPeriod;
    }
    // std::fmod's zero keeps the sign of the phase.
    angle = remainder == 0.0 ? std::copysign(0.0f, phase) : static_cast<float>(remainder);
  } else {
    angle = std::fmod(phase, kTwoPi);
  }
  if (angle < 0.0f) angle += kTwoPi;
  return angle;
}

namespace {

// Values per vectorised step of the span forms; the remainder runs through the same code.
constexpr std::size_t kAngleLanes = 8;
// Below this size a phase's quotient by 2 pi fits an int32 (the vector conversion).
constexpr float kLaneAngleLimit = 16777216.0f;

// principal_angle without branches: every candidate is computed and one selected, and the
// conversion sees only values it can represent.
inline float principal_angle_lane(float phase) noexcept {
  constexpr float kWholeFrom = 8388608.0f;
  const float turns = phase / kTwoPi;
  const bool is_rounded = std::fabs(turns) < kWholeFrom;
  const float bounded = is_rounded ? turns : 0.0f;
  const float whole = std::copysign(static_cast<float>(static_cast<std::int32_t>(bounded)), bounded);
  const float rest = bounded - whole;
  const float up = whole + 1.0f;
  const float down = whole - 1.0f;
  const float rounded = rest >= 0.5f ? up : (rest <= -0.5f ? down : whole);
  const float nearest = is_rounded ? rounded : turns;
  return phase - nearest * kTwoPi;
}

// positive_angle without branches for |phase| < kLaneAngleLimit: positive_angle_remainder's double
// arithmetic with an int32 quotient.
inline float positive_angle_lane(float phase) noexcept {
  constexpr double kPeriod = kTwoPi;
  const double x = std::fabs(phase) < kLaneAngleLimit ? static_cast<double>(phase) : 0.0;
  const double quotient = static_cast<double>(static_cast<std::int32_t>(x / kPeriod));
  const double remainder = x - quotient * kPeriod;
  const double above = remainder < 0.0 ? remainder + kPeriod : (remainder >= kPeriod ? remainder - kPeriod : remainder);
  const double below = remainder > 0.0 ? remainder - kPeriod : (remainder <= -kPeriod ? remainder + kPeriod : remainder);
  const double kept = x > 0.0 ? above : below;
  const float narrowed = static_cast<float>(kept);
  const float signed_zero = std::copysign(0.0f, phase);
  const float angle = kept == 0.0 ? signed_zero : narrowed;
  const float wrapped = angle < 0.0f ? angle + kTwoPi : angle;
  return phase >= 0.0f && phase < kTwoPi ? phase : wrapped;
}

}  // namespace

void principal_angles(std::span<float> phases) noexcept {
  float* phase = phases.data();
  const std::size_t count = phases.size();
  std::size_t k = 0;
  for (; k + kAngleLanes <= count; k += kAngleLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kAngleLanes; ++j) phase[j] = principal_angle_lane(phase[j]);
  }
  for (; k < count; ++k) phase[k] = principal_angle_lane(phase[k]);
}

void positive_angles(std::span<float> phases) noexcept {
  float* phase = phases.data();
  const std::size_t count = phases.size();
  bool is_in_lane_range = true;
  for (std::size_t k = 0; k < count; ++k) is_in_lane_range &= std::fabs(phase[k]) < kLaneAngleLimit;
  if (!is_in_lane_range) {
    for (std::size_t k = 0; k < count; ++k) phase[k] = positive_angle(phase[k]);
    return;
  }
  std::size_t k = 0;
  for (; k + kAngleLanes <= count; k += kAngleLanes) {
#pragma GCC ivdep
    for (std::size_t j = k; j < k + kAngleLanes; ++j) phase[j] = positive_angle_lane(phase[j]);
  }
  for (; k < count; ++k) phase[k] = positive_angle_lane(phase[k]);
}

void cepstral_envelope(ComplexFft& fft, std::span<const float> magnitudes, std::size_t zero_from,
                       std::size_t zero_to, std::span<std::complex<float>> work,
                       std::span<float> envelope) noexcept {
  const std::size_t size = fft.size();
  const std::size_t last_bin = size / 2;
  for (std::size_t j = 0; j < size; ++j) {
    const std::size_t bin = j <= last_bin ? j : size - j;
    work[j] = {std::log(std::max(magnitudes[bin], kMagnitudeFloor)), 0.0f};
  }
  fft.inverse(work);
  const float scale = 1.0f / static_cast<float>(size);
  for (auto& value : work) value = {value.real() * scale, 0.0f};
  for (std::size_t j = zero_from; j < std::min(zero_to, size); ++j) work[j] = {0.0f, 0.0f};
  fft.forward(work);
  for (std::size_t k = 0; k <= last_bin; ++k) envelope[k] = std::exp(work[k].real());
}

void cepstral_envelope(RealFft& fft, std::span<const float> magnitudes, std::size_t zero_from, std::size_t zero_to,
                       std::span<float> cepstrum, std::span<std::complex<float>> bins,
                       std::span<float> envelope) noexcept {
  const std::size_t size = fft.size();
  const std::size_t count = fft.bins();
  // Real, even log magnitudes: their inverse transform is the real, even cepstrum.
  const std::span<float> logs = envelope.first(count);  // free until the end
  for (std::size_t k = 0; k < count; ++k) logs[k] = std::max(magnitudes[k], kMagnitudeFloor);
  natural_logs(logs, logs);
  for (std::size_t k = 0; k < count; ++k) bins[k] = {logs[k], 0.0f};
  fft.inverse(bins.first(count), cepstrum.first(size));
  const float scale = 1.0f / static_cast<float>(size);
  for (std::size_t j = 0; j < size; ++j) cepstrum[j] *= scale;
  for (std::size_t j = zero_from; j < std::min(zero_to, size); ++j) cepstrum[j] = 0.0f;
  fft.forward(cepstrum.first(size), bins.first(count));
  for (std::size_t k = 0; k < count; ++k) envelope[k] = bins[k].real();
  exponentials(envelope.first(count), envelope.first(count));
}

LowQuefrencyEnvelope::LowQuefrencyEnvelope(std::size_t size, std::size_t kept)
    : size_(size), bins_(size / 2 + 1), kept_(kept), cosines_(bins_ * kMaxKept, 0.0f), log_magnitudes_(bins_, 0.0f) {
  if (size % 2 != 0 || kept == 0 || kept > size / 2 || kept > kMaxKept) std::abort();
  for (std::size_t k = 0; k < bins_; ++k) {
    for (std::size_t j = 0; j < kept_; ++j) {
      const auto turn = static_cast<double>((k * j) % size_) / static_cast<double>(size_);
      cosines_[k * kMaxKept + j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * turn));
    }
  }
}

void LowQuefrencyEnvelope::compute(std::span<const float> magnitudes, std::span<float> envelope) noexcept {
  const std::size_t last = bins_ - 1;
  for (std::size_t k = 0; k < bins_; ++k) log_magnitudes_[k] = std::max(magnitudes[k], kMagnitudeFloor);
  natural_logs(log_magnitudes_, log_magnitudes_);
  // c[j] = (L[0] + (-1)^j L[last] + 2 sum_{0<k<last} L[k] cos(2 pi k j / size)) / size, every j at
  // once (the table's unused columns are zero).
  std::array<float, kMaxKept> sums{};
  for (std::size_t k = 1; k < last; ++k) {
    const float value = log_magnitudes_[k];
    const float* cosines = cosines_.data() + k * kMaxKept;
    for (std::size_t j = 0; j < kMaxKept; ++j) sums[j] += value * cosines[j];
  }
  const float scale = 1.0f / static_cast<float>(size_);
  float c0 = 0.0f;
  for (std::size_t j = 0; j < kept_; ++j) {
    const float nyquist = j % 2 == 0 ? log_magnitudes_[last] : -log_magnitudes_[last];
    const float c = (log_magnitudes_[0] + nyquist + 2.0f * sums[j]) * scale;
    if (j == 0) {
      c0 = c;
    } else {
      cepstrum_[j] = 2.0f * c;  // both mirror images
    }
  }
  // E[k] = exp(c[0] + 2 sum_{0<j<kept} c[j] cos(2 pi k j / size)); the sum in eight interleaved
  // parts so that the compiler can vectorise it.
  constexpr std::size_t kParts = 8;
  for (std::size_t k = 0; k < bins_; ++k) {
    const float* cosines = cosines_.data() + k * kMaxKept;
    std::array<float, kParts> parts{};
    for (std::size_t group = 0; group < kMaxKept; group += kParts) {
      for (std::size_t p = 0; p < kParts; ++p) parts[p] += cepstrum_[group + p] * cosines[group + p];
    }
    float sum = c0;
    for (const float part : parts) sum += part;
    envelope[k] = sum;
  }
  exponentials(envelope.first(bins_), envelope.first(bins_));
}

}  // namespace kivo::bench::baseline
