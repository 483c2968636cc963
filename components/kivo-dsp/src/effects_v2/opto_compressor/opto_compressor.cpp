/*
 * Compresses by steering a gain from a filtered measurement of the input. Each sample updates the
 * mean-square power, every sixteenth one runs the gain computer, and the step it leaves behind
 * moves the linear gain sample by sample. Setting changes write targets for makeup and mix, which
 * the sample loop glides toward, while threshold, ratio and times are read from the settings as
 * they are needed. The countdown outlives a call, so control ticks don't depend on how the audio
 * is cut into blocks.
 */
#include "effects_v2/opto_compressor/opto_compressor.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = OptoCompressorParams;
// The lower bounds matter to the arithmetic: ratio, attack_ms and the release times all end up as
// divisors.
constexpr std::array<RangedField<P>, 9> kFields{{
    {"threshold_db", &P::threshold_db, -60.0f, 0.0f},
    {"ratio", &P::ratio, 1.0f, 20.0f},
    {"knee_db", &P::knee_db, 0.0f, 24.0f},
    {"attack_ms", &P::attack_ms, 0.5f, 200.0f},
    {"release_fast_ms", &P::release_fast_ms, 10.0f, 1000.0f},
    {"release_slow_ms", &P::release_slow_ms, 50.0f, 10000.0f},
    {"makeup_db", &P::makeup_db, -12.0f, 24.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"sidechain_hpf_hz", &P::sidechain_hpf_hz, 20.0f, 500.0f},
}};

// Both the countdown and the gain ramp use this, but process also has it folded into the 16000 of
// its time constant, so the two must change together.
constexpr std::uint64_t kControlPeriod = 16;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::OptoCompressorParams> {
  static constexpr std::string_view kName = "OptoCompressorParams";
  static const FieldTable<kivo::dsp::OptoCompressorParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::OptoCompressorParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

OptoCompressor::OptoCompressor() {
  prepare(48000.0f);
  // prepare sets only the targets; copying them here lets the first block start without a glide.
  makeup_ = makeup_target_;
  mix_ = mix_target_;
}

void OptoCompressor::design_detector() noexcept {
  detector_.design(FilterShape::HighPass, clamp_corner_hz(params_.sidechain_hpf_hz, sample_rate_), sample_rate_,
                   0.707f, 0.0f);
}

// Touches coefficients and targets only, so a rate change in mid-stream keeps the detector,
// reduction and gain running.
void OptoCompressor::prepare(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  design_detector();
  power_coefficient_ = one_pole_coefficient(5.0f, sample_rate);
  smoothing_coefficient_ = one_pole_coefficient(30.0f, sample_rate);
  makeup_target_ = gain_from_db(params_.makeup_db);
  mix_target_ = params_.mix;
}

// c is minus the length of one control period in ms, s the slope 1 - 1/ratio, and h half the knee
// width.
void OptoCompressor::run_gain_computer(float c, float attack_factor, float s, float h) noexcept {
  // Power is a mean square, hence the factor 10. The floor keeps silence at -240 dB instead of
  // minus infinity.
  const float overshoot = 10.0f * std::log10(std::max(power_, 1e-24f)) - params_.threshold_db;
  float target;
  if (overshoot <= -h) {
    target = 0.0f;
  } else if (h == 0.0f || overshoot >= h) {
    target = overshoot * s;
  } else {
    // The quadratic meets both straight parts. With knee 10 and ratio 3, an overshoot of 0 gives
    // 25 x 0.667 / 20 = 0.83 dB and one of 5 gives 3.33 dB, the same as overshoot x s. A knee of 0
    // never gets here, which avoids dividing by zero.
    target = (overshoot + h) * (overshoot + h) * s / (4.0f * h);
  }
  float factor;
  if (target > reduction_db_) {
    factor = attack_factor;
  } else {
    // Light reduction leans toward the slow release even without memory: 0.6 at 0 dB, 0.3 at 1.5
    // dB, nothing from 3 dB up. With the default times, 0.3 gives 60 + 0.3 x 840 = 312 ms.
    const float lean = 0.6f * std::clamp(1.0f - reduction_db_ / 3.0f, 0.0f, 1.0f);
    // std::max keeps the memory when the comparison is undefined.
    const float w = std::clamp(std::max(release_memory_, lean), 0.0f, 1.0f);
    factor = std::exp(c / (params_.release_fast_ms + w * (params_.release_slow_ms - params_.release_fast_ms)));
  }
  reduction_db_ += (target - reduction_db_) * (1.0f - factor);
  // This is the level the memory moves toward, not a time: 3 dB of reduction gives 0.5, and 6 dB
  // or more gives 1. The release above used the memory of the previous tick.
  const float tau = std::clamp(reduction_db_ / 6.0f, 0.0f, 1.0f);
  const float memory_ms = tau > release_memory_ ? 1500.0f : 3000.0f;
  release_memory_ += (tau - release_memory_) * (1.0f - std::exp(c / memory_ms));
  // The step starts from the gain actually reached, so rounding in one ramp doesn't build up in
  // the next.
  gain_step_ = (gain_from_db(-reduction_db_) - gain_) / static_cast<float>(kControlPeriod);
}

void OptoCompressor::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) prepare(rate);
  const float s = 1.0f - 1.0f / params_.ratio;
  const float h = params_.knee_db / 2.0f;
  // 16 samples in ms, negated for exp: -0.333 at 48 kHz. Together with s and h it is worked out
  // per call, so a live ratio change counts from the next block.
  const float c = -16000.0f / rate;
  const float attack_factor = std::exp(c / params_.attack_ms);
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    const float hp = detector_.tick(x);
    power_ = flush_tiny(power_ + (hp * hp - power_) * power_coefficient_);
    if (countdown_ == 0) {
      run_gain_computer(c, attack_factor, s, h);
      countdown_ = kControlPeriod;
    }
    makeup_ = glide_toward(makeup_, makeup_target_, smoothing_coefficient_);
    mix_ = glide_toward(mix_, mix_target_, smoothing_coefficient_);
    --countdown_;
    gain_ += gain_step_;
    // Makeup acts on the wet part only, and a mix of 0 returns the input.
    sample = x + mix_ * (x * gain_ * makeup_ - x);
  }
}

base::json::Value OptoCompressor::params() const { return write_params(params_); }

base::Result<void> OptoCompressor::set_params(base::json::Value value) {
  auto read = read_checked_params<OptoCompressorParams>(value, kFields);
  // The running setting is untouched when reading or checking fails.
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool OptoCompressor::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<OptoCompressorParams>);
  const auto* other = dynamic_cast<const OptoCompressor*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

void OptoCompressor::apply_params(const OptoCompressorParams& next) noexcept {
  // Must be compared before params_ is overwritten, or the detector would keep its old corner.
  const bool filter_changed = next.sidechain_hpf_hz != params_.sidechain_hpf_hz;
  params_ = next;
  makeup_target_ = gain_from_db(params_.makeup_db);
  mix_target_ = params_.mix;
  if (filter_changed) design_detector();
}

std::span<const ParamDescriptor> OptoCompressor::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool OptoCompressor::set_param(std::string_view key, float value) noexcept {
  // The detector isn't redesigned here because its corner isn't a live parameter.
  if (!set_live_param<OptoCompressorParams>(params_, kFields, type_id(), key, value)) return false;
  makeup_target_ = gain_from_db(params_.makeup_db);
  mix_target_ = params_.mix;
  return true;
}

void OptoCompressor::reset() noexcept {
  detector_.clear();
  power_ = 0.0f;
  reduction_db_ = 0.0f;
  release_memory_ = 0.0f;
  gain_ = 1.0f;
  gain_step_ = 0.0f;
  // Makes the very next sample run the gain computer, instead of finishing an old ramp.
  countdown_ = 0;
  makeup_ = makeup_target_;
  mix_ = mix_target_;
}

}  // namespace kivo::dsp
