/*
 * Estimates pitch from a stream of single samples. push_sample sums raw energy, filters and
 * decimates into a ring, and calls analyse once per hop. analyse copies the newest stretch of the
 * ring, searches it for a period, and ends either in set_unvoiced or by pushing a raw estimate and
 * publishing the guarded one. Both endings feed the three-entry history that
 * octave_guarded_estimate reads, so an unvoiced gap also affects later results.
 */
#include "pitch/f0_tracker.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <span>

#include "kivo-dsp/yin.h"

namespace kivo::dsp {
namespace {

constexpr float kLowestHz = 60.0f;
constexpr float kHighestHz = 600.0f;
constexpr float kLevelFloor = 1e-24f;
constexpr float kFirstDipThreshold = 0.15f;
constexpr float kGlobalMinimumLimit = 0.35f;
constexpr float kOctaveGuard = 0.2f;

float level_of(float mean_square) { return 10.0f * std::log10(std::max(mean_square, kLevelFloor)); }

}  // namespace

float octave_guarded_estimate(const std::array<float, 3>& estimates) noexcept {
  const float raw = estimates[2];
  float candidate = raw;
  // With a 0 among the three, raw stands. For {200, 200, 100} the median is 200, and |200 / 100 -
  // 1| = 1 makes 200 the result.
  if (std::min({estimates[0], estimates[1], estimates[2]}) > 0.0f) {
    std::array<float, 3> sorted = estimates;
    // strong_order is total even over NaN, which plain < is not, so std::sort always gets a valid
    // ordering.
    std::sort(sorted.begin(), sorted.end(), [](float l, float r) { return std::strong_order(l, r) < 0; });
    candidate = sorted[1];
  }
  return std::fabs(candidate / raw - 1.0f) < kOctaveGuard ? raw : candidate;
}

F0Tracker::F0Tracker(float sample_rate) noexcept { configure(sample_rate); }

void F0Tracker::configure(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  decimation_ = static_cast<std::uint32_t>(std::max(std::round(sample_rate / 12000.0f), 1.0f));
  const float decimated_rate = sample_rate / static_cast<float>(decimation_);
  // The cap keeps window plus lags within the 512 entries of the ring. At 16000 Hz, D is 1 and 267
  // becomes 256, so the longest period searched is 62.5 Hz.
  window_ = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(decimated_rate / kLowestHz)), kMaxLag);
  min_lag_ = std::max<std::size_t>(static_cast<std::size_t>(std::floor(decimated_rate / kHighestHz)), 2);
  hop_ = std::max<std::size_t>(static_cast<std::size_t>(decimated_rate * 0.005f), 1);

  const double corner = std::min(0.49 * static_cast<double>(sample_rate), 1000.0);
  const CookbookAngle angle = cookbook_angle(corner, sample_rate);
  first_ = cookbook_lowpass_f64(angle, angle.sin_w0 / 1.082);
  second_ = cookbook_lowpass_f64(angle, angle.sin_w0 / 2.614);

  first_state_.reset();
  second_state_.reset();
  decimation_counter_ = 0;
  ring_.fill(0.0f);
  ring_position_ = 0;
  hop_counter_ = 0;
  energy_ = 0.0f;
  energy_count_ = 0;
  estimates_.fill(0.0f);
  f0_hz_ = 0.0f;
  confidence_ = 0.0f;
  level_db_ = -120.0f;
  voiced_ = false;
}

bool F0Tracker::push_sample(float x) noexcept {
  energy_ += x * x;
  ++energy_count_;
  // Both sections run on every input sample, ahead of the decimation test, because their state
  // must see the full-rate signal.
  const float y = second_state_.process(second_, first_state_.process(first_, x));
  if (++decimation_counter_ < decimation_) return false;
  decimation_counter_ = 0;
  ring_[ring_position_] = y;
  ring_position_ = (ring_position_ + 1) % kRingLength;
  if (++hop_counter_ < hop_) return false;
  hop_counter_ = 0;
  analyse();
  return true;
}

void F0Tracker::set_unvoiced() noexcept {
  // The 0 switches the octave guard off until three voiced estimates in a row have replaced it.
  push_estimate(0.0f);
  f0_hz_ = 0.0f;
  confidence_ = 0.0f;
  voiced_ = false;
}

void F0Tracker::push_estimate(float estimate) noexcept {
  estimates_[0] = estimates_[1];
  estimates_[1] = estimates_[2];
  estimates_[2] = estimate;
}

void F0Tracker::analyse() noexcept {
  // Taken before the silence test, so the level is refreshed for unvoiced analyses too.
  level_db_ = level_of(energy_ / static_cast<float>(std::max<std::uint64_t>(energy_count_, 1)));
  energy_ = 0.0f;
  energy_count_ = 0;

  const std::size_t lags = window_;  // Tmax
  const std::size_t length = window_ + lags;
  float sum_squares = 0.0f;
  for (std::size_t k = 0; k < length; ++k) {
    // Oldest sample first, ending at the newest. Adding kRingLength keeps the unsigned index from
    // wrapping: position 0 and length 400 read 112 to 511.
    const float v = ring_[(ring_position_ + kRingLength - length + k) % kRingLength];
    window_samples_[k] = v;
    sum_squares += v * v;
  }
  // This tests the filtered window, not level_db_, so loud input well above the low-pass corner
  // can still be unvoiced.
  if (level_of(sum_squares / static_cast<float>(length)) < silence_threshold_db_ || sum_squares < 1e-20f) {
    set_unvoiced();
    return;
  }

  yin_difference(std::span<const float>(window_samples_.data(), length), window_,
                 std::span<float>(difference_.data(), lags + 1));
  normalized_[0] = 1.0f;
  float running = 0.0f;
  std::size_t global_lag = 0;
  float global_value = 0.0f;
  for (std::size_t tau = 1; tau <= lags; ++tau) {
    running += difference_[tau];
    // running is the sum of the differences up to tau; while it is 0 the value is 1, which avoids
    // 0 / 0 and reads as no match.
    normalized_[tau] = running > 0.0f ? difference_[tau] * static_cast<float>(tau) / running : 1.0f;
    if (tau >= min_lag_ && (global_lag == 0 || normalized_[tau] < global_value)) {
      global_lag = tau;
      global_value = normalized_[tau];
    }
  }
  const bool global_usable = global_lag != 0 && global_value <= kGlobalMinimumLimit;

  std::size_t lag = 0;
  for (std::size_t tau = min_lag_; tau < lags; ++tau) {
    // The first dip wins over a deeper later one, since multiples of the period dip as well and
    // would give a pitch an octave or more too low.
    if (normalized_[tau] < kFirstDipThreshold) {
      lag = tau;
      while (lag + 1 < lags && normalized_[lag + 1] < normalized_[lag]) ++lag;
      break;
    }
  }
  if (lag == 0) {
    if (!global_usable) {
      set_unvoiced();
      return;
    }
    lag = global_lag;
  }

  const float b = normalized_[lag];
  float refined = static_cast<float>(lag);
  // Both neighbours are needed; global_lag can equal lags, and is then used unrefined.
  if (lag > 1 && lag < lags) {
    const float a = normalized_[lag - 1];
    const float c = normalized_[lag + 1];
    const float e = a - 2.0f * b + c;
    // With a 0.2, b 0.1 and c 0.16, e is 0.16 and the shift 0.04 / 0.32 = 0.125 of a lag. A nearly
    // flat e is skipped to avoid a huge quotient.
    if (std::fabs(e) > 1e-9f) refined += std::clamp((a - c) / (2.0f * e), -0.5f, 0.5f);
  }
  const float raw = sample_rate_ / static_cast<float>(decimation_) / refined;

  push_estimate(raw);
  // The push comes first because the guard takes the newest entry as raw. Refinement can overshoot
  // the range: lag 19.5 at 12000 Hz gives 615 Hz, clamped to 600.
  f0_hz_ = std::clamp(octave_guarded_estimate(estimates_), kLowestHz, kHighestHz);
  confidence_ = std::clamp(1.0f - b, 0.0f, 1.0f);
  voiced_ = true;
}

}  // namespace kivo::dsp
