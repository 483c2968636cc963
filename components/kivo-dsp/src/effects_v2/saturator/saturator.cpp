/*
 * Shapes audio in place, one sample at a time. Each input enters a 25-entry history, four
 * interpolated points of it are clipped into a 128-entry ring, and the ring is filtered back to
 * one output that is DC-blocked, tilted and blended with the delayed input. The parameter setters
 * change params_, the glide targets and the tilt filter but no delay line, so process moves to new
 * values without a restart. A new rate goes through prepare, which sets the targets before snap
 * copies them.
 */
#include "effects_v2/saturator/saturator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/denormal_guard.h"
#include "helpers/kaiser_lowpass.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = SaturatorParams;
constexpr std::array<RangedField<P>, 5> kFields{{
    {"drive_db", &P::drive_db, 0.0f, 36.0f},
    {"bias", &P::bias, 0.0f, 0.5f},
    {"tone", &P::tone, -1.0f, 1.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"output_db", &P::output_db, -24.0f, 12.0f},
}};

constexpr float kTiltCornerHz = 1200.0f;
constexpr float kTiltQ = 0.6f;
// Wraps an index into oversampled_ by masking, which equals % 128 only because the ring length is
// a power of two.
constexpr std::size_t kRingMask = 127;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SaturatorParams> {
  static constexpr std::string_view kName = "SaturatorParams";
  static const FieldTable<kivo::dsp::SaturatorParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::SaturatorParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

float Saturator::Smoothed::step() noexcept {
  current = glide_toward(current, target, coefficient);
  return current;
}

Saturator::Saturator() {
  const std::vector<double> taps = design_kaiser_lowpass(kTaps, 9.0);
  for (std::size_t j = 0; j < kTaps; ++j) decimation_[j] = static_cast<float>(taps[j]);
  for (std::size_t p = 0; p < kPhases; ++p) {
    for (std::size_t t = 0; t < kPhaseTaps; ++t) {
      const std::size_t j = kPhases * t + p;
      // Phase p takes every fourth tap from p on. The 100 slots hold 97 taps, so phases 1 to 3 end
      // in a zero: p = 1, t = 24 gives j = 97. The factor 4 makes up for each input feeding only
      // one oversampled point in four.
      interpolation_[p][t] = j < kTaps ? 4.0f * decimation_[j] : 0.0f;
    }
  }
  drive_.current = 1.0f;
  mix_.current = 1.0f;
  output_.current = 1.0f;
  const float coefficient = one_pole_coefficient(20.0f, sample_rate_);
  for (Smoothed* s : {&drive_, &bias_, &mix_, &output_}) s->coefficient = coefficient;
  dc_pole_ = 1.0f - 62.831856f / sample_rate_;
  update_targets();
}

void Saturator::update_targets() noexcept {
  drive_.target = gain_from_db(params_.drive_db);
  bias_.target = params_.bias;
  mix_.target = params_.mix;
  output_.target = gain_from_db(params_.output_db);
  tilt_db_ = 6.0f * params_.tone;
  tilt_.design(FilterShape::HighShelf, std::min(kTiltCornerHz, 0.49f * sample_rate_), sample_rate_, kTiltQ, tilt_db_);
}

void Saturator::clear_history() noexcept {
  dc_input_ = 0.0f;
  dc_output_ = 0.0f;
  tilt_.clear();
  dry_line_.fill(0.0f);
  oversampled_.fill(0.0f);
  history_.fill(0.0f);
  input_position_ = 0;
  oversampled_position_ = 0;
  dry_position_ = 0;
}

void Saturator::snap() noexcept {
  for (Smoothed* s : {&drive_, &bias_, &mix_, &output_}) s->current = s->target;
  is_snap_pending_ = false;
}

void Saturator::prepare(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  dc_pole_ = 1.0f - 62.831856f / sample_rate;
  const float coefficient = one_pole_coefficient(20.0f, sample_rate);
  for (Smoothed* s : {&drive_, &bias_, &mix_, &output_}) s->coefficient = coefficient;
  update_targets();
  clear_history();
  snap();
}

void Saturator::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) {
    prepare(rate);
  } else if (is_snap_pending_) {
    snap();
  }
  // The shelf lifts the highs by the whole tilt_db_, and this gain lowers everything by half of
  // it: 6 dB gives a factor of about 0.708.
  const float tilt_gain = std::pow(10.0f, -tilt_db_ / 40.0f);
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    const float drive = drive_.step();
    const float bias = bias_.step();
    const float rest = std::tanh(drive * bias);
    // The slope of tanh((v + bias) x drive) at v = 0 is drive x (1 - rest^2). With drive 1.995 and
    // bias 0.1, rest is 0.197, the slope 1.918 and the factor 0.521.
    const float normalisation = 1.0f / std::max((1.0f - rest * rest) * drive, 1e-6f);

    input_position_ = (input_position_ + kPhaseTaps - 1) % kPhaseTaps;
    history_[input_position_] = x;
    const std::size_t ring_start = oversampled_position_;
    for (std::size_t p = 0; p < kPhases; ++p) {
      float v = 0.0f;
      const std::array<float, kPhaseTaps>& phase = interpolation_[p];
      for (std::size_t t = 0; t < kPhaseTaps; ++t) v += phase[t] * history_[(input_position_ + t) % kPhaseTaps];
      // The ring fills downwards, so higher indices are older. From ring_start 0, phases 0 to 3
      // land in 127, 126, 125 and 124, and the filter below reads 127, 0, 1 up to 95. Starting at
      // phase 0 makes the two 48-point filter delays add up to exactly 24 input samples.
      oversampled_[(ring_start + 127 - p) & kRingMask] = (std::tanh((v + bias) * drive) - rest) * normalisation;
    }
    oversampled_position_ = (ring_start + 124) & kRingMask;

    float z = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) z += decimation_[k] * oversampled_[(ring_start + 127 + k) & kRingMask];
    z = flush_tiny(z);
    float y = dc_pole_ * dc_output_ + (z - dc_input_);
    dc_input_ = z;
    dc_output_ = flush_tiny(y);
    if (tilt_db_ != 0.0f) y = tilt_.tick(y) * tilt_gain;

    // Reading the slot before overwriting it delays the dry voice by the full 24 samples.
    const float dry = dry_line_[dry_position_];
    dry_line_[dry_position_] = x;
    dry_position_ = (dry_position_ + 1) % kLatency;
    const float mix = mix_.step();
    const float output = output_.step();
    sample = ((y - dry) * mix + dry) * output;
  }
}

base::json::Value Saturator::params() const { return write_params(params_); }

base::Result<void> Saturator::set_params(base::json::Value value) {
  auto read = read_checked_params<SaturatorParams>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  update_targets();
  return {};
}

std::span<const ParamDescriptor> Saturator::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool Saturator::set_param(std::string_view key, float value) noexcept {
  if (!set_live_param<SaturatorParams>(params_, kFields, type_id(), key, value)) return false;
  update_targets();
  return true;
}

void Saturator::reset() noexcept {
  clear_history();
  // The jump waits for the next block, so targets set between now and then are also taken without
  // a glide.
  is_snap_pending_ = true;
}

}  // namespace kivo::dsp
