/*
 * Turns quiet passages down with a gain worked out from a high-passed copy of the signal, while
 * the unfiltered input is what gets delayed and scaled. process tracks the peak level per sample
 * and every 16 samples calls run_gain_computer, which picks a target in dB, smooths it and leaves
 * gain_step_ for the ramp. expansion_db holds the curve used by both the open and the closed case.
 * prepare must have run for the current rate and look-ahead, which the constructor, process and
 * apply_params see to.
 */
#include "effects_v2/gate_v2/gate_v2.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = GateV2Params;
// The lower limits matter to the arithmetic: attack and release are divisors in run_gain_computer,
// and a ratio of at least 1 keeps the expansion from becoming a boost.
constexpr std::array<RangedField<P>, 10> kFields{{
    {"threshold_db", &P::threshold_db, -90.0f, -10.0f},
    {"ratio", &P::ratio, 1.0f, 100.0f},
    {"range_db", &P::range_db, 0.0f, 90.0f},
    {"knee_db", &P::knee_db, 0.0f, 24.0f},
    {"hysteresis_db", &P::hysteresis_db, 0.0f, 20.0f},
    {"attack_ms", &P::attack_ms, 0.1f, 100.0f},
    {"hold_ms", &P::hold_ms, 0.0f, 2000.0f},
    {"release_ms", &P::release_ms, 5.0f, 5000.0f},
    {"sidechain_hpf_hz", &P::sidechain_hpf_hz, 20.0f, 1000.0f},
    {"lookahead_ms", &P::lookahead_ms, 0.0f, 10.0f},
}};

// The 16000 in process is this period times 1000 ms, so the two must change together.
constexpr std::uint64_t kControlPeriod = 16;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::GateV2Params> {
  static constexpr std::string_view kName = "GateV2Params";
  static const FieldTable<kivo::dsp::GateV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::GateV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

GateV2::GateV2() { prepare(48000.0f); }

void GateV2::prepare(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  detector_.design(FilterShape::HighPass, clamp_corner_hz(params_.sidechain_hpf_hz, sample_rate), sample_rate,
                   0.707f, 0.0f);
  envelope_coefficient_ = one_pole_coefficient(20.0f, sample_rate);
  delay_.fill(0.0f);
  // The look-ahead never exceeds the line: 10 ms at 192000 Hz is the longest a chain can ask for.
  lookahead_ = std::min<std::uint64_t>(rounded_count(sample_rate * (params_.lookahead_ms * 0.001f)),
                                       kDelayCapacity - 1);
  delay_position_ = 0;
}

// `below_db` is positive under the threshold. With ratio 4, knee 6 and range 30, 2 dB below gives
// 5 x 5 x 3 / 12 = 6.25 dB of reduction, 5 dB below gives 15, and 20 dB below gives 60, cut to 30.
// The curves meet at the knee's edges, and a knee of 0 never reaches the division by h.
float GateV2::expansion_db(float below_db) const noexcept {
  const float s = params_.ratio - 1.0f;
  const float h = params_.knee_db / 2.0f;
  float e;
  if (below_db <= -h) {
    e = 0.0f;
  } else if (h == 0.0f || below_db >= h) {
    e = below_db * s;
  } else {
    e = (below_db + h) * (below_db + h) * s / (4.0f * h);
  }
  return -std::min(e, params_.range_db);
}

// Without a hold the curve starts from the closing threshold, so an open gate already eases down
// inside the knee: closing at -49 dB with the default curve, a level of -48 dB gives -1 dB.
float GateV2::open_target_db(float level_db, std::uint64_t hold_length) const noexcept {
  return hold_length > 0 ? 0.0f : expansion_db(params_.threshold_db - params_.hysteresis_db - level_db);
}

float GateV2::target_db_for_testing(float level_db, bool open, std::uint64_t hold_length) const noexcept {
  const float in_use = open ? params_.threshold_db - params_.hysteresis_db : params_.threshold_db;
  return level_db >= in_use ? open_target_db(level_db, hold_length) : expansion_db(params_.threshold_db - level_db);
}

void GateV2::run_gain_computer(float c, std::uint64_t hold_length) noexcept {
  const float level_db = 20.0f * std::log10(std::max(envelope_, 1e-12f));
  const float open_threshold = params_.threshold_db;
  const float close_threshold = params_.threshold_db - params_.hysteresis_db;
  float target;
  if (level_db >= (open_ ? close_threshold : open_threshold)) {
    open_ = true;
    hold_countdown_ = hold_length;
    target = open_target_db(level_db, hold_length);
  } else if (hold_countdown_ > kControlPeriod) {
    // A hold of 3840 samples keeps the target at 0 dB for 239 quiet runs and closes on the 240th.
    // open_ stays true meanwhile, so the lower closing threshold is enough to restart the hold.
    hold_countdown_ -= kControlPeriod;
    target = 0.0f;
  } else {
    hold_countdown_ = 0;
    open_ = false;
    target = expansion_db(open_threshold - level_db);
  }
  const float time_ms = target > gain_change_db_ ? params_.attack_ms : params_.release_ms;
  gain_change_db_ += (target - gain_change_db_) * (1.0f - std::exp(c / time_ms));
  // Measured from the gain actually reached, so rounding in the ramp does not build up.
  gain_step_ = (gain_from_db(gain_change_db_) - gain_) / static_cast<float>(kControlPeriod);
}

void GateV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) prepare(rate);
  const std::uint64_t hold_length = count_from_float(params_.hold_ms * 0.001f * rate);
  const float c = -16000.0f / rate;
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    const float level = std::fabs(detector_.tick(x));
    envelope_ = level > envelope_ ? level : flush_tiny(envelope_ + (level - envelope_) * envelope_coefficient_);
    // The countdown carries over between blocks, so the update grid does not depend on block size.
    if (countdown_ == 0) {
      run_gain_computer(c, hold_length);
      countdown_ = kControlPeriod;
    }
    --countdown_;
    gain_ += gain_step_;
    float out = x;
    if (lookahead_ > 0) {
      // Reading before overwriting makes the delay exactly lookahead_ samples.
      out = delay_[delay_position_];
      delay_[delay_position_] = x;
      delay_position_ = (delay_position_ + 1) % lookahead_;
    }
    sample = out * gain_;
  }
}

base::json::Value GateV2::params() const { return write_params(params_); }

base::Result<void> GateV2::set_params(base::json::Value value) {
  auto read = read_checked_params<GateV2Params>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool GateV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<GateV2Params>);
  const auto* other = dynamic_cast<const GateV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

void GateV2::apply_params(const GateV2Params& next) noexcept {
  // Compared before params_ is overwritten. Only these two fields need prepare, which empties the
  // delay line; the others are read from params_ while processing and change without a gap.
  const bool reprepare =
      next.lookahead_ms != params_.lookahead_ms || next.sidechain_hpf_hz != params_.sidechain_hpf_hz;
  params_ = next;
  if (reprepare) prepare(sample_rate_);
}

std::span<const ParamDescriptor> GateV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool GateV2::set_param(std::string_view key, float value) noexcept {
  return set_live_param<GateV2Params>(params_, kFields, type_id(), key, value);
}

void GateV2::reset() noexcept {
  detector_.clear();
  envelope_ = 0.0f;
  open_ = false;
  hold_countdown_ = 0;
  countdown_ = 0;
  gain_change_db_ = 0.0f;
  gain_step_ = 0.0f;
  gain_ = 1.0f;
  delay_.fill(0.0f);
  delay_position_ = 0;
}

}  // namespace kivo::dsp
