/*
 * Measures the loudness of its input and turns it into a slowly gliding gain. Each sample passes
 * the two weighting filters and adds its square to a running block sum, and a full block goes to
 * end_block, which gates it, updates the long-term power and sets the target gain. The sample loop
 * moves the applied gain toward that target in dB. The measurement taps the signal before the
 * gain, so the gain never feeds back into it. Changing settings keeps the measurement, while a new
 * sample rate or reset clears it.
 */
#include "effects_v2/loudness_normalizer/loudness_normalizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = LoudnessParams;
// The lower bound of window_s keeps the division by it in end_block away from zero.
constexpr std::array<RangedField<P>, 7> kFields{{
    {"target_lufs", &P::target_lufs, -36.0f, -8.0f},
    {"max_gain_db", &P::max_gain_db, 0.0f, 30.0f},
    {"max_cut_db", &P::max_cut_db, 0.0f, 30.0f},
    {"window_s", &P::window_s, 0.4f, 30.0f},
    {"gate_lufs", &P::gate_lufs, -80.0f, -20.0f},
    {"smoothing_ms", &P::smoothing_ms, 10.0f, 10000.0f},
    {"settle_s", &P::settle_s, 0.0f, 10.0f},
}};

// BS.1770 K-weighting: a +4 dB high shelf near 1682 Hz and a high-pass near 38 Hz.
constexpr double kShelfAmplitude = 1.2589254117941673;  // 10^(4/40)
constexpr double kShelfHz = 1681.97;
constexpr double kShelfQDivisor = 1.4144;
constexpr double kHighPassHz = 38.135;
constexpr double kHighPassQDivisor = 1.0006;

// The floor keeps log10 finite: digital silence reads -120.691, below the lowest gate_lufs the
// table admits.
double loudness_of(double mean_square) { return 10.0 * std::log10(std::max(mean_square, 1e-12)) - 0.691; }

// Saturates instead of wrapping. A wrap to 0 would restart the settle wait or make end_block
// divide by zero in its 1/n weight.
void count_up(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace
}  // namespace kivo::dsp

// The specialization must stand before the first use of the record, and outside kivo::dsp because
// it belongs to a template of another namespace.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::LoudnessParams> {
  static constexpr std::string_view kName = "LoudnessParams";
  static const FieldTable<kivo::dsp::LoudnessParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::LoudnessParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

LoudnessNormalizer::LoudnessNormalizer() { derive(48000.0f); }

void LoudnessNormalizer::derive(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  const double rate = sample_rate;
  // Both corners are held below half the sample rate: at 2000 Hz the shelf moves to 980 Hz.
  const CookbookAngle shelf = cookbook_angle(std::min(0.49 * rate, kShelfHz), rate);
  shelf_ = cookbook_high_shelf_f64(shelf, shelf.sin_w0 / kShelfQDivisor, kShelfAmplitude);
  const CookbookAngle high_pass = cookbook_angle(std::min(0.49 * rate, kHighPassHz), rate);
  high_pass_ = cookbook_highpass_f64(high_pass, high_pass.sin_w0 / kHighPassQDivisor);
  // 4800 samples at 48 kHz. The minimum of 1 keeps the division in end_block defined at tiny
  // rates.
  block_length_ = std::max<std::uint64_t>(count_from_float(0.1f * sample_rate), 1);
  smoothing_ = one_pole_coefficient(std::max(params_.smoothing_ms, 0.0f), sample_rate);
  // Filter states and partial sums belong to the old rate and block length, so they can't be
  // carried over.
  reset();
}

void LoudnessNormalizer::end_block() noexcept {
  powers_[power_position_] = block_sum_ / static_cast<double>(block_length_);
  power_position_ = (power_position_ + 1) % powers_.size();
  block_sum_ = 0.0;
  block_count_ = 0;
  if (powers_filled_ < powers_.size()) ++powers_filled_;
  if (powers_filled_ < powers_.size()) return;

  // The mean is taken over powers, not dB values, so the order of the ring's slots doesn't matter.
  const double power = (powers_[0] + powers_[1] + powers_[2] + powers_[3]) / 4.0;
  const double loudness = loudness_of(power);
  // A window below the gate leaves the target gain as it was, so pauses don't raise the gain.
  if (loudness < params_.gate_lufs) return;
  count_up(gated_blocks_);
  // With settle_s at 1.0 the tenth gated block still returns (1.0 >= 1.0) and the eleventh is the
  // first to form the estimate. Blocks skipped here don't enter it.
  if (params_.settle_s >= 0.1f * static_cast<float>(gated_blocks_)) return;
  if (!has_integrated_) {
    integrated_ = power;
    has_integrated_ = true;
    integrated_blocks_ = 1;
  } else {
    if (loudness < loudness_of(integrated_) - 10.0) return;
    count_up(integrated_blocks_);
    // With window_s at 3 the second block weighs 1/2, the tenth 1/10, and from the thirtieth on
    // the weight stays at 0.1/3, about 0.033.
    const double weight =
        std::min(std::max(0.1 / static_cast<double>(params_.window_s), 1.0 / integrated_blocks_), 1.0);
    integrated_ += (power - integrated_) * weight;
  }
  // With the defaults an estimate of -24 gives +6 dB, and -36 would need +18 but is held at +12.
  target_gain_db_ = static_cast<float>(std::clamp(static_cast<double>(params_.target_lufs) - loudness_of(integrated_),
                                                  -static_cast<double>(params_.max_cut_db),
                                                  static_cast<double>(params_.max_gain_db)));
}

void LoudnessNormalizer::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) derive(rate);
  float gain = gain_from_db(gain_db_);
  for (float& sample : samples) {
    // The dB conversion runs only while the gain moves. A target set by end_block below takes
    // effect from the next sample.
    if (gain_db_ != target_gain_db_) {
      gain_db_ = glide_toward(gain_db_, target_gain_db_, smoothing_);
      gain = gain_from_db(gain_db_);
    }
    const float x = finite_or_zero(sample);
    const float weighted = high_pass_state_.process(high_pass_, shelf_state_.process(shelf_, x));
    block_sum_ += static_cast<double>(weighted) * static_cast<double>(weighted);
    if (++block_count_ >= block_length_) end_block();
    sample = flush_tiny(x * gain);
  }
}

base::json::Value LoudnessNormalizer::params() const { return write_params(params_); }

base::Result<void> LoudnessNormalizer::set_params(base::json::Value value) {
  auto read = read_checked_params<LoudnessParams>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool LoudnessNormalizer::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<LoudnessParams>);
  // The innermost effect is compared, so a wrapped donor also matches. Another type returns false
  // and changes nothing.
  const auto* other = dynamic_cast<const LoudnessNormalizer*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// The target gain isn't recomputed here: a new target_lufs or limit shows only once a later block
// passes the gates in end_block.
void LoudnessNormalizer::apply_params(const LoudnessParams& next) noexcept {
  params_ = next;
  smoothing_ = one_pole_coefficient(std::max(params_.smoothing_ms, 0.0f), sample_rate_);
}

// Settings, coefficients and block length stay. The gain returns to 0 dB at once, without a glide.
void LoudnessNormalizer::reset() noexcept {
  shelf_state_.reset();
  high_pass_state_.reset();
  powers_.fill(0.0);
  power_position_ = 0;
  powers_filled_ = 0;
  block_sum_ = 0.0;
  block_count_ = 0;
  integrated_ = 0.0;
  has_integrated_ = false;
  integrated_blocks_ = 0;
  gated_blocks_ = 0;
  gain_db_ = 0.0f;
  target_gain_db_ = 0.0f;
}

}  // namespace kivo::dsp
