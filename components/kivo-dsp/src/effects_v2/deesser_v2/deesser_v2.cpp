/*
 * Lowers the part of the signal above a split frequency while a band-pass detector hears strong
 * sibilance there. For each sample, process follows the power of the detector band and of the
 * whole input, and every 16 samples run_gain_computer turns the two levels into a gain ramp. The
 * ramp scales only the high-passed part, which is then added back to the remainder. Filter designs
 * depend on the rate and the frequency setting, so prepare runs again when process sees a new rate
 * or apply_params a new frequency.
 */
#include "effects_v2/deesser_v2/deesser_v2.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = DeEsserV2Params;
// One table of names and limits serves the JSON record, the checked reading of a whole setting and
// the live changes, so the three agree on ranges.
constexpr std::array<RangedField<P>, 5> kFields{{
    {"frequency_hz", &P::frequency_hz, 2000.0f, 12000.0f},
    {"threshold_db", &P::threshold_db, -60.0f, 0.0f},
    {"ratio", &P::ratio, 1.0f, 20.0f},
    {"max_reduction_db", &P::max_reduction_db, 0.0f, 24.0f},
    {"release_ms", &P::release_ms, 10.0f, 500.0f},
}};

// Samples between gain decisions, and also the length of each gain ramp.
constexpr std::uint64_t kControlPeriod = 16;

// Rises with the attack coefficient, falls with the release coefficient.
float follow_power(float power, float square, float attack, float release) {
  const float coefficient = square > power ? attack : release;
  return flush_tiny(power + (square - power) * coefficient);
}

// The lower limit turns silence into -240 dB instead of minus infinity.
float level_db(float power) { return 20.0f * std::log10(std::max(std::sqrt(power), 1e-12f)); }

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DeEsserV2Params> {
  static constexpr std::string_view kName = "DeEsserV2Params";
  static const FieldTable<kivo::dsp::DeEsserV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::DeEsserV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

DeEsserV2::DeEsserV2() { prepare(48000.0f); }

void DeEsserV2::prepare(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  // The limits keep both corners below half the rate. At 16000 Hz, a setting of 8000 Hz splits at
  // 6400 Hz and centres the detector at 7200 Hz.
  split_hz_ = std::min(params_.frequency_hz, 0.4f * sample_rate);
  band_hz_ = std::min(1.4f * split_hz_, 0.45f * sample_rate);
  split_.design(FilterShape::HighPass, clamp_corner_hz(split_hz_, sample_rate), sample_rate, 0.707f, 0.0f);
  detector_.design(FilterShape::BandPass, clamp_corner_hz(band_hz_, sample_rate), sample_rate, 0.9f, 0.0f);
  attack_coefficient_ = one_pole_coefficient(1.0f, sample_rate);
  release_coefficient_ = one_pole_coefficient(30.0f, sample_rate);
}

void DeEsserV2::run_gain_computer(float c, float s) noexcept {
  const float band_db = level_db(band_power_);
  const float full_db = level_db(full_power_);
  // Reduction needs the band to stand out from the whole signal: no weight at 15 dB below the full
  // level, full weight from 6 dB below.
  const float weight = std::clamp((band_db - full_db + 15.0f) / 9.0f, 0.0f, 1.0f);
  // With ratio 4, s is 0.75, so a band 10 dB over the threshold asks for 7.5 dB before the cap and
  // the weight.
  const float target =
      std::min(std::max(band_db - params_.threshold_db, 0.0f) * s, params_.max_reduction_db) * weight;
  // Reduction grows with a fixed 1 ms time constant; release_ms governs only the way back.
  const float time_ms = reduction_db_ < target ? 1.0f : params_.release_ms;
  reduction_db_ += (target - reduction_db_) * (1.0f - std::exp(c / time_ms));
  // Starts from the gain actually reached, so rounding in the ramp does not build up from one
  // period to the next.
  gain_step_ = (gain_from_db(-reduction_db_) - gain_) / static_cast<float>(kControlPeriod);
}

void DeEsserV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) prepare(rate);
  const float s = 1.0f - 1.0f / params_.ratio;
  // Minus the length of 16 samples in milliseconds, about -0.333 at 48000 Hz, ready for the
  // exponent in the gain computer.
  const float c = -16000.0f / rate;
  for (float& sample : samples) {
    // Cleaned before the filters and followers, whose feedback would otherwise keep a single NaN
    // alive.
    const float x = finite_or_zero(sample);
    const float side = detector_.tick(x);
    band_power_ = follow_power(band_power_, side * side, attack_coefficient_, release_coefficient_);
    full_power_ = follow_power(full_power_, x * x, attack_coefficient_, release_coefficient_);
    if (countdown_ == 0) {
      run_gain_computer(c, s);
      countdown_ = kControlPeriod;
    }
    const float hp = split_.tick(x);
    --countdown_;
    gain_ += gain_step_;
    // At unity gain the two parts sum back to x apart from rounding, so an idle de-esser leaves
    // the sound unchanged.
    sample = (x - hp) + hp * gain_;
  }
}

base::json::Value DeEsserV2::params() const { return write_params(params_); }

base::Result<void> DeEsserV2::set_params(base::json::Value value) {
  auto read = read_checked_params<DeEsserV2Params>(value, kFields);
  // A rejected value returns here, before the running setting is touched.
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool DeEsserV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<DeEsserV2Params>);
  const auto* other = dynamic_cast<const DeEsserV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

void DeEsserV2::apply_params(const DeEsserV2Params& next) noexcept {
  // Compared before the assignment overwrites the old value. The other settings are read afresh
  // during processing and need no redesign.
  const bool frequency_changed = next.frequency_hz != params_.frequency_hz;
  params_ = next;
  if (frequency_changed) prepare(sample_rate_);
}

std::span<const ParamDescriptor> DeEsserV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool DeEsserV2::set_param(std::string_view key, float value) noexcept {
  return set_live_param<DeEsserV2Params>(params_, kFields, type_id(), key, value);
}

void DeEsserV2::reset() noexcept {
  split_.clear();
  detector_.clear();
  band_power_ = 0.0f;
  full_power_ = 0.0f;
  reduction_db_ = 0.0f;
  gain_step_ = 0.0f;
  // Zero makes the next sample run the gain computer first, so a new ramp starts from unity gain.
  countdown_ = 0;
  gain_ = 1.0f;
}

}  // namespace kivo::dsp
