/*
 * Applies volume, an optional look-ahead peak limiter and level meters to blocks of mid samples,
 * with a side signal that follows the mid's gain. process_block first calls configure, which
 * resets state when the rate or the limiter switch changes, then takes either the limiter path,
 * where the volume glides per sample, or a direct path, where it applies at once. The results stay
 * in mid_block_ and side_block_ until the next block or rebuild, while limiter statistics add up
 * across blocks until they are taken or the rate changes.
 */
#include "kivo-audio/output_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::audio {
namespace {

constexpr float kVolumeSnap = 0.000001f;    // bit pattern 0x358637BD
constexpr float kLimitedGain = 0.988f;      // about 0.105 dB of reduction
constexpr float kMinReductionGain = 0.000001f;

// One millisecond of samples plus one, so 48000 Hz gives 49. The upper clamp keeps very high rates
// within kLimiterMaxWindow.
std::uint64_t limiter_window(std::uint32_t rate) noexcept {
  const double w = std::round(0.001 * static_cast<double>(rate)) + 1.0;
  return static_cast<std::uint64_t>(std::clamp(w, 2.0, static_cast<double>(kLimiterMaxWindow)));
}

// Step size of a one-pole smoother that covers about 63 % of a jump in the given time; 0.015 s at
// 48000 Hz gives about 1/720 per sample.
float time_constant_coeff(double seconds, std::uint32_t rate) noexcept {
  return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * static_cast<double>(rate))));
}

// NaN, infinite and subnormal values become 0; the rest is clamped to [-1, 1] (+-0 stays).
float flush(float x) noexcept {
  if (!std::isfinite(x) || std::fpclassify(x) == FP_SUBNORMAL) return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

// NaN operands ignored.
float min_ignoring_nan(float a, float b) noexcept { return std::isnan(b) ? a : std::isnan(a) ? b : std::min(a, b); }
float max_ignoring_nan(float a, float b) noexcept { return std::isnan(b) ? a : std::isnan(a) ? b : std::max(a, b); }

std::uint32_t meter_value(float v) noexcept {
  const double scaled = std::round(static_cast<double>(std::max(v, 0.0f)) * 10000.0);
  // Levels are stored in ten-thousandths, so 0.5 becomes 5000. The negated test makes NaN saturate
  // along with values too large for the cell.
  if (!(scaled < 4294967296.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

void write_meters(std::span<const float> samples, const OutputMeterCells& meters) noexcept {
  if (samples.empty()) {
    meters.rms.store(0, std::memory_order_relaxed);
    meters.peak.store(0, std::memory_order_relaxed);
    meters.clipped.store(false, std::memory_order_relaxed);
    return;
  }
  double sum = 0.0;
  float peak = 0.0f;
  bool clipped = false;
  for (const float x : samples) {
    if (!std::isfinite(x)) {
      // Left out of the sum and the peak, which it would spoil, but still counted in the divisor
      // of the mean.
      clipped = true;
      continue;
    }
    sum += static_cast<double>(x) * static_cast<double>(x);
    peak = std::max(peak, std::abs(x));
    if (std::abs(x) >= 1.0f) clipped = true;
  }
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  meters.rms.store(meter_value(rms), std::memory_order_relaxed);
  meters.peak.store(meter_value(peak), std::memory_order_relaxed);
  meters.clipped.store(clipped, std::memory_order_relaxed);
}

float side_sample(const std::optional<std::span<const float>>& side, std::size_t i) noexcept {
  if (!side || i >= side->size()) return 0.0f;
  const float s = (*side)[i];
  return std::isfinite(s) ? s : 0.0f;
}

}  // namespace

OutputStageLimiter::OutputStageLimiter(std::uint32_t sample_rate) noexcept
    : window_(limiter_window(sample_rate)),
      min_sum_(static_cast<double>(window_)),
      delay_len_(window_ + 1),
      release_coeff_(time_constant_coeff(0.06, sample_rate)) {
  // Rings full of 1 match min_sum_ starting at window_, so the limiter begins at unity gain and
  // the running sum is right from the first call.
  gain_ring_.fill(1.0f);
  min_ring_.fill(1.0f);
}

// Takes one sample in and returns the one that arrived window_ + 1 calls earlier, with the gain
// applied. A sample's peak is measured two calls after its arrival, when it has become p1 and has
// neighbours on both sides. By the time it leaves the delay, all window_ minima in the average
// include its required gain, so the gain is already down. Changing the delay or either ring length
// alone breaks this alignment.
float OutputStageLimiter::process_sample(float x) noexcept {
  const float p0 = history_[1];
  const float p1 = history_[2];
  const float p2 = history_[3];
  const float p3 = x;
  history_ = {p0, p1, p2, p3};

  // Catmull-Rom between p1 and p2 at t = 0.25, 0.5, 0.75.
  const float c1 = p2 - p0;
  const float c2 = 2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3;
  const float c3 = 3.0f * p1 - p0 - 3.0f * p2 + p3;
  const auto at = [&](float t, float t2, float t3) { return 0.5f * (2.0f * p1 + c1 * t + c2 * t2 + c3 * t3); };
  float isp = 0.0f;
  isp = max_ignoring_nan(isp, std::abs(at(0.25f, 0.0625f, 0.015625f)));
  isp = max_ignoring_nan(isp, std::abs(at(0.5f, 0.25f, 0.125f)));
  isp = max_ignoring_nan(isp, std::abs(at(0.75f, 0.5625f, 0.421875f)));

  // Covers p1 and the curve on both sides of it: prev_isp_ is the peak between p0 and p1, isp the
  // one between p1 and p2.
  const float peak = max_ignoring_nan(max_ignoring_nan(std::abs(p1), prev_isp_), isp);
  prev_isp_ = isp;
  const float required = peak > ceiling_ ? ceiling_ / peak : 1.0f;

  gain_ring_[gain_pos_] = required;
  gain_pos_ = (gain_pos_ + 1) % window_;
  float m = 1.0f;
  for (std::size_t i = 0; i < window_; ++i) m = min_ignoring_nan(m, gain_ring_[i]);

  // Averaging the sliding minimum turns a sudden drop into a ramp: from 1 to 0.5 with a window of
  // 49, each call lowers the average by about 0.01. The sum is kept by swapping the oldest minimum
  // for the new one.
  min_sum_ = min_sum_ + static_cast<double>(m) - static_cast<double>(min_ring_[min_pos_]);
  min_ring_[min_pos_] = m;
  min_pos_ = (min_pos_ + 1) % window_;
  const auto target = static_cast<float>(std::min(min_sum_ / static_cast<double>(window_), 1.0));
  // Follows the ramp down at once, since lagging would let the peak through, and recovers slowly
  // with the 60 ms release.
  if (target < gain_) {
    gain_ = target;
  } else {
    gain_ = gain_ + (target - gain_) * release_coeff_;
  }

  const float delayed = delay_[delay_pos_];
  delay_[delay_pos_] = x;
  delay_pos_ = (delay_pos_ + 1) % delay_len_;
  const float y = delayed * gain_;
  if (std::isnan(y)) return y;
  return std::clamp(y, -ceiling_, ceiling_);
}

OutputStage::OutputStage(std::uint32_t sample_rate)
    : limiter_(std::max<std::uint32_t>(sample_rate, 1)),
      sample_rate_(std::max<std::uint32_t>(sample_rate, 1)),
      volume_coeff_(time_constant_coeff(0.015, sample_rate_)) {
  mid_block_.reserve(kOutputBlockReserve);
  side_block_.reserve(kOutputBlockReserve);
}

// Every field back to its start value for `rate`; the block buffers keep their storage.
void OutputStage::rebuild(std::uint32_t rate) noexcept {
  mid_block_.clear();
  side_block_.clear();
  limiter_ = OutputStageLimiter(rate);
  limited_blocks_ = 0;
  max_reduction_db_ = 0.0f;
  side_delay_.fill(0.0f);
  side_delay_pos_ = 0;
  sample_rate_ = rate;
  current_volume_ = 1.0f;
  volume_coeff_ = time_constant_coeff(0.015, rate);
  limiter_enabled_ = false;
}

void OutputStage::configure(std::uint32_t sample_rate, bool limiter_enabled, float volume) noexcept {
  const std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
  if (rate != sample_rate_) {
    // This also turns limiter_enabled_ off, so a requested limiter still passes the comparison
    // below and gets set up.
    rebuild(rate);
    current_volume_ = volume;
  }
  if (limiter_enabled == limiter_enabled_) return;
  limiter_enabled_ = limiter_enabled;
  limiter_ = OutputStageLimiter(sample_rate_);
  side_delay_.fill(0.0f);
  side_delay_pos_ = 0;
  current_volume_ = volume;
}

void OutputStage::process_block(std::uint32_t sample_rate, bool limiter_enabled, std::uint32_t volume_percent,
                                std::span<const float> mid, std::optional<std::span<const float>> side,
                                const OutputMeterCells& meters) {
  const float volume = static_cast<float>(volume_percent) / 100.0f;
  configure(sample_rate, limiter_enabled, volume);
  mid_block_.clear();
  side_block_.clear();

  if (limiter_enabled_) {
    float block_min = 1.0f;
    for (std::size_t i = 0; i < mid.size(); ++i) {
      current_volume_ = current_volume_ + (volume - current_volume_) * volume_coeff_;
      if (std::abs(current_volume_ - volume) < kVolumeSnap) current_volume_ = volume;
      const float x = std::isfinite(mid[i]) ? mid[i] : 0.0f;
      const float y = flush(limiter_.process_sample(x * current_volume_));
      mid_block_.push_back(y);
      block_min = min_ignoring_nan(block_min, limiter_.gain());
      if (side) {
        const float s = side_sample(side, i);
        const float d = side_delay_[side_delay_pos_];
        // The volume is applied before the delay, as for the mid, so both signals leave with the
        // volume of their arrival and stay aligned through the shared delay length.
        side_delay_[side_delay_pos_] = s * current_volume_;
        side_delay_pos_ = (side_delay_pos_ + 1) % limiter_.delay_len();
        // Side may use only what the mid leaves, which keeps mid plus or minus side within the
        // ceiling: with a ceiling of 0.9 and a mid of 0.7, side is held to 0.2.
        const float headroom = std::max(limiter_.ceiling() - std::abs(y), 0.0f);
        side_block_.push_back(flush(std::clamp(d * limiter_.gain(), -headroom, headroom)));
      }
    }
    if (!mid.empty() && block_min < kLimitedGain) ++limited_blocks_;
    // A lowest gain of 0.5 reads as about 6 dB; the floor avoids the logarithm of zero and caps
    // the figure at 120 dB.
    const float reduction_db = -20.0f * std::log10(std::max(block_min, kMinReductionGain));
    max_reduction_db_ = max_ignoring_nan(max_reduction_db_, reduction_db);
    write_meters(mid_block_, meters);
    return;
  }

  if (volume_percent == 100) {
    // Metered before flush, since afterwards samples beyond full scale or not finite could no
    // longer be told apart from ordinary ones.
    write_meters(mid, meters);
    for (const float x : mid) mid_block_.push_back(flush(x));
  } else {
    for (const float x : mid) mid_block_.push_back(x * volume);
    write_meters(mid_block_, meters);
    for (float& x : mid_block_) x = flush(x);
  }
  if (side) {
    for (std::size_t i = 0; i < mid.size(); ++i) {
      const float s = side_sample(side, i);
      side_block_.push_back(flush(volume_percent == 100 ? s : s * volume));
    }
  }
  current_volume_ = volume;
}

LimiterStats OutputStage::take_limiter_stats() noexcept {
  const LimiterStats stats{limited_blocks_, max_reduction_db_};
  limited_blocks_ = 0;
  max_reduction_db_ = 0.0f;
  return stats;
}

}  // namespace kivo::audio
