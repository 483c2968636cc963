#include "helpers/stft_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <numbers>

#include "fft/polar.h"
#include "simd/simd_clones.h"

namespace kivo::dsp {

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

// positive_angle_lane for four phases at once, written out in vector lanes (GCC's vector extension,
// element-wise operations each rounded as the scalar operation it stands for, and selects by bit
// masks), because the compiler leaves the loop over the scalar form unvectorised: its double lanes
// are half as many as its float lanes. |phase| < kLaneAngleLimit for each.
using AngleFloats = float __attribute__((vector_size(16)));
using AngleWords = std::int32_t __attribute__((vector_size(16)));
using AngleDoubles = double __attribute__((vector_size(16)));
using AngleLongs = std::int64_t __attribute__((vector_size(16)));
using AngleQuotients = std::int32_t __attribute__((vector_size(8)));

inline AngleDoubles select_lanes(AngleLongs mask, AngleDoubles chosen, AngleDoubles other) noexcept {
  const auto bits = (mask & __builtin_bit_cast(AngleLongs, chosen)) | (~mask & __builtin_bit_cast(AngleLongs, other));
  return __builtin_bit_cast(AngleDoubles, bits);
}

inline AngleFloats select_lanes(AngleWords mask, AngleFloats chosen, AngleFloats other) noexcept {
  const auto bits = (mask & __builtin_bit_cast(AngleWords, chosen)) | (~mask & __builtin_bit_cast(AngleWords, other));
  return __builtin_bit_cast(AngleFloats, bits);
}

// positive_angle_lane's `kept`: the remainder by 2 pi in double, corrected by a period.
inline AngleDoubles kept_remainders(AngleDoubles x) noexcept {
  constexpr double kPeriod = kTwoPi;
  const AngleDoubles period = {kPeriod, kPeriod};
  const AngleDoubles zero = {0.0, 0.0};
  const AngleDoubles quotient =
      __builtin_convertvector(__builtin_convertvector(x / period, AngleQuotients), AngleDoubles);
  const AngleDoubles remainder = x - quotient * period;
  const AngleDoubles above = select_lanes(remainder < zero, remainder + period,
                                          select_lanes(remainder >= period, remainder - period, remainder));
  const AngleDoubles below = select_lanes(remainder > zero, remainder - period,
                                          select_lanes(remainder <= -period, remainder + period, remainder));
  return select_lanes(x > zero, above, below);
}

inline AngleFloats positive_angle_lanes(AngleFloats phase) noexcept {
  const AngleDoubles low = {phase[0], phase[1]};
  const AngleDoubles high = {phase[2], phase[3]};
  const AngleDoubles kept_low = kept_remainders(low);
  const AngleDoubles kept_high = kept_remainders(high);
  const AngleFloats narrowed = {static_cast<float>(kept_low[0]), static_cast<float>(kept_low[1]),
                                static_cast<float>(kept_high[0]), static_cast<float>(kept_high[1])};
  const AngleDoubles zero = {0.0, 0.0};
  const AngleLongs is_zero_low = kept_low == zero;
  const AngleLongs is_zero_high = kept_high == zero;
  const AngleWords is_zero = {static_cast<std::int32_t>(is_zero_low[0]), static_cast<std::int32_t>(is_zero_low[1]),
                              static_cast<std::int32_t>(is_zero_high[0]), static_cast<std::int32_t>(is_zero_high[1])};
  const AngleWords sign_bit = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  const AngleFloats signed_zero = __builtin_bit_cast(AngleFloats, __builtin_bit_cast(AngleWords, phase) & sign_bit);
  const AngleFloats angle = select_lanes(is_zero, signed_zero, narrowed);
  const AngleFloats none = {0.0f, 0.0f, 0.0f, 0.0f};
  const AngleFloats turn = {kTwoPi, kTwoPi, kTwoPi, kTwoPi};
  const AngleFloats wrapped = select_lanes(angle < none, angle + turn, angle);
  return select_lanes((phase >= none) & (phase < turn), phase, wrapped);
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
  constexpr std::size_t kLanes = sizeof(AngleFloats) / sizeof(float);
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    AngleFloats lanes;
    std::memcpy(&lanes, phase + k, sizeof(lanes));
    lanes = positive_angle_lanes(lanes);
    std::memcpy(phase + k, &lanes, sizeof(lanes));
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

// Built for AVX2 as well and chosen at load time where the processor has it: a vector of eight
// then fills one register instead of two. That build has no fused multiply-add and every lane keeps
// its own order of operations, so both give the same results.
KIVO_AVX2_CLONES void LowQuefrencyEnvelope::compute(std::span<const float> magnitudes,
                                                    std::span<float> envelope) noexcept {
  const std::size_t last = bins_ - 1;
  for (std::size_t k = 0; k < bins_; ++k) log_magnitudes_[k] = std::max(magnitudes[k], kMagnitudeFloor);
  natural_logs(log_magnitudes_, log_magnitudes_);
  // c[j] = (L[0] + (-1)^j L[last] + 2 sum_{0<k<last} L[k] cos(2 pi k j / size)) / size, every j at
  // once (the table's unused columns are zero).
  // The forty sums in five vectors of eight that stay in registers from one bin to the next.
  using Vector = float __attribute__((vector_size(32)));
  constexpr std::size_t kWidth = 8;
  static_assert(kMaxKept == 5 * kWidth);
  constexpr std::size_t kBytes = sizeof(Vector);
  Vector sum0{}, sum1{}, sum2{}, sum3{}, sum4{};
  for (std::size_t k = 1; k < last; ++k) {
    const Vector value = Vector{} + log_magnitudes_[k];
    const float* cosines = cosines_.data() + k * kMaxKept;
    Vector c0, c1, c2, c3, c4;
    std::memcpy(&c0, cosines, kBytes);
    std::memcpy(&c1, cosines + kWidth, kBytes);
    std::memcpy(&c2, cosines + 2 * kWidth, kBytes);
    std::memcpy(&c3, cosines + 3 * kWidth, kBytes);
    std::memcpy(&c4, cosines + 4 * kWidth, kBytes);
    sum0 += value * c0;
    sum1 += value * c1;
    sum2 += value * c2;
    sum3 += value * c3;
    sum4 += value * c4;
  }
  std::array<float, kMaxKept> sums;
  std::memcpy(sums.data(), &sum0, kBytes);
  std::memcpy(sums.data() + kWidth, &sum1, kBytes);
  std::memcpy(sums.data() + 2 * kWidth, &sum2, kBytes);
  std::memcpy(sums.data() + 3 * kWidth, &sum3, kBytes);
  std::memcpy(sums.data() + 4 * kWidth, &sum4, kBytes);
  const float scale = 1.0f / static_cast<float>(size_);
  float c0_value = 0.0f;
  for (std::size_t j = 0; j < kept_; ++j) {
    const float nyquist = j % 2 == 0 ? log_magnitudes_[last] : -log_magnitudes_[last];
    const float c = (log_magnitudes_[0] + nyquist + 2.0f * sums[j]) * scale;
    if (j == 0) {
      c0_value = c;
    } else {
      cepstrum_[j] = 2.0f * c;  // both mirror images
    }
  }
  // E[k] = exp(c[0] + 2 sum_{0<j<kept} c[j] cos(2 pi k j / size)); the sum in eight interleaved
  // parts, one vector, the five groups of eight quefrencies added in order.
  Vector quefrency0, quefrency1, quefrency2, quefrency3, quefrency4;
  std::memcpy(&quefrency0, cepstrum_.data(), kBytes);
  std::memcpy(&quefrency1, cepstrum_.data() + kWidth, kBytes);
  std::memcpy(&quefrency2, cepstrum_.data() + 2 * kWidth, kBytes);
  std::memcpy(&quefrency3, cepstrum_.data() + 3 * kWidth, kBytes);
  std::memcpy(&quefrency4, cepstrum_.data() + 4 * kWidth, kBytes);
  for (std::size_t k = 0; k < bins_; ++k) {
    const float* cosines = cosines_.data() + k * kMaxKept;
    Vector c0, c1, c2, c3, c4;
    std::memcpy(&c0, cosines, kBytes);
    std::memcpy(&c1, cosines + kWidth, kBytes);
    std::memcpy(&c2, cosines + 2 * kWidth, kBytes);
    std::memcpy(&c3, cosines + 3 * kWidth, kBytes);
    std::memcpy(&c4, cosines + 4 * kWidth, kBytes);
    Vector parts{};
    parts += quefrency0 * c0;
    parts += quefrency1 * c1;
    parts += quefrency2 * c2;
    parts += quefrency3 * c3;
    parts += quefrency4 * c4;
    float sum = c0_value;
    for (std::size_t p = 0; p < kWidth; ++p) sum += parts[p];
    envelope[k] = sum;
  }
  exponentials(envelope.first(bins_), envelope.first(bins_));
}

}  // namespace kivo::dsp
