/*
 * Limits samples in place with a gain computed ahead of the delayed signal. Each input feeds the
 * peak estimate and the delay line; the estimate becomes a target gain, which passes through a
 * sliding minimum, a running average and a release stage before it multiplies the delayed sample.
 * The queue, average and delay line all depend on lookahead_, so derive must run before reset, and
 * a changed lookahead needs both.
 */
#include "effects_v2/true_peak_limiter/true_peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "helpers/denormal_guard.h"
#include "helpers/kaiser_lowpass.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = TruePeakLimiterParams;
constexpr std::array<RangedField<P>, 4> kFields{{
    {"ceiling_db", &P::ceiling_db, -24.0f, 0.0f},
    {"lookahead_ms", &P::lookahead_ms, 0.5f, 5.0f},
    {"release_ms", &P::release_ms, 5.0f, 2000.0f},
    {"input_gain_db", &P::input_gain_db, -24.0f, 24.0f},
}};

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::TruePeakLimiterParams> {
  static constexpr std::string_view kName = "TruePeakLimiterParams";
  static const FieldTable<kivo::dsp::TruePeakLimiterParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::TruePeakLimiterParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

TruePeakLimiter::TruePeakLimiter() {
  const std::vector<double> taps = design_kaiser_lowpass(49, 7.0);
  for (std::size_t p = 1; p <= 3; ++p) {
    // Phase 0 is left out because process takes the delayed input itself for that point. The
    // highest index read is 4 x 11 + 3 = 47, and the centre tap 24 = 4 x 6 gives the delay of 6
    // inputs.
    for (std::size_t k = 0; k < kTaps; ++k) phases_[p - 1][k] = static_cast<float>(4.0 * taps[4 * k + p]);
  }
  derive();
  reset();
}

void TruePeakLimiter::derive() noexcept {
  lookahead_ = std::clamp<std::uint64_t>(rounded_count(params_.lookahead_ms * 0.001f * sample_rate_), 1,
                                         kMaxLookahead);
  release_coefficient_ = one_pole_coefficient(std::max(params_.release_ms, 0.0f), sample_rate_);
}

void TruePeakLimiter::reset() noexcept {
  history_.fill(0.0f);
  history_position_ = 0;
  delay_.fill(0.0f);
  delay_position_ = 0;
  queue_head_ = 0;
  queue_tail_ = 0;
  // The window starts full of unity gains with a matching sum, so the first average is 1. The two
  // must stay in step, since process only adds and subtracts differences.
  std::fill_n(average_.begin(), lookahead_, 1.0f);
  average_position_ = 0;
  average_sum_ = static_cast<double>(lookahead_);
  sample_counter_ = 0;
  gain_ = 1.0f;
}

void TruePeakLimiter::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (static_cast<float>(sample_rate) != sample_rate_) {
    sample_rate_ = static_cast<float>(sample_rate);
    derive();
    reset();
  }
  const float ceiling = gain_from_db(params_.ceiling_db);
  const float input_gain = gain_from_db(params_.input_gain_db);
  const std::size_t window = lookahead_;
  const std::size_t delay_length = lookahead_ + kPhaseDelay;
  for (float& sample : samples) {
    const float x = finite_or_zero(sample) * input_gain;
    history_position_ = (history_position_ + kTaps - 1) % kTaps;
    history_[history_position_] = x;
    history_[history_position_ + kTaps] = x;
    const float* recent = &history_[history_position_];

    float peak = std::fabs(recent[kPhaseDelay]);
    for (const auto& phase : phases_) {
      float y = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) y += phase[k] * recent[k];
      peak = std::max(peak, std::fabs(y));
    }
    // With a ceiling of 0.891, a peak of 1.2 gives a target of about 0.743.
    const float target = peak > ceiling ? ceiling / peak : 1.0f;

    const std::uint64_t n = sample_counter_;
    // Drops queued targets that are not below the new one, as they can never be the minimum again.
    // Gains therefore rise from head to tail: after 1.0, 0.5 and 0.8 the queue holds 0.5 and 0.8.
    while (queue_tail_ != queue_head_) {
      const std::size_t last = (queue_tail_ + kQueueCapacity - 1) % kQueueCapacity;
      if (queue_gain_[last] < target) break;
      queue_tail_ = last;
    }
    // At the longest lookahead this push can fill all 2050 slots and make tail equal head. The
    // expiry loop then drops the oldest entry, so a full queue is not mistaken for an empty one on
    // the next sample; it stops at the latest at the entry just added.
    queue_gain_[queue_tail_] = target;
    queue_index_[queue_tail_] = n;
    queue_tail_ = (queue_tail_ + 1) % kQueueCapacity;
    while (queue_index_[queue_head_] + window + 1 <= n) queue_head_ = (queue_head_ + 1) % kQueueCapacity;
    const float minimum = queue_gain_[queue_head_];

    // The sum is kept in double because rounding errors would otherwise build up over a long run.
    average_sum_ += static_cast<double>(minimum) - static_cast<double>(average_[average_position_]);
    average_[average_position_] = minimum;
    average_position_ = (average_position_ + 1) % window;
    const float averaged = static_cast<float>(average_sum_ / static_cast<double>(window));

    // The gain falls to the average at once and only rises slowly, so it stays at or below it.
    // With L = 72, a peak estimated at n from x[n-6] leaves the delay at n + 72, when all 72
    // averaged minima already include its target.
    if (gain_ > averaged) {
      gain_ = averaged;
    } else {
      gain_ = flush_tiny(gain_ + (averaged - gain_) * release_coefficient_);
    }

    const float delayed = delay_[delay_position_];
    delay_[delay_position_] = x;
    delay_position_ = (delay_position_ + 1) % delay_length;

    sample = std::clamp(delayed * gain_, -ceiling, ceiling);
    ++sample_counter_;
  }
}

base::json::Value TruePeakLimiter::params() const { return write_params(params_); }

base::Result<void> TruePeakLimiter::set_params(base::json::Value value) {
  auto read = read_checked_params<TruePeakLimiterParams>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool TruePeakLimiter::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<TruePeakLimiterParams>);
  const auto* other = dynamic_cast<const TruePeakLimiter*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

void TruePeakLimiter::apply_params(const TruePeakLimiterParams& next) noexcept {
  const bool lookahead_changed = next.lookahead_ms != params_.lookahead_ms;
  params_ = next;
  derive();
  // Runs after derive because reset sizes the averaging window from the new lookahead_.
  if (lookahead_changed) reset();
}

}  // namespace kivo::dsp
