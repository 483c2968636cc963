/*
 * Runs the signal through seven filters in series and an output gain, with every setting
 * approached gradually. Setting changes write only targets; control_update moves the current
 * values toward them every 16 samples and redesigns the filters that moved, and the sample loop
 * applies the result. Landing exactly on a target is what lets the loop recognise idle bands and
 * stop redesigning. A rate change or reset raises a flag that forces every band to be redesigned
 * at the next control tick, as moving values alone would not.
 */
#include "effects_v2/parametric_eq/parametric_eq.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = ParametricEqParams;
// Record order; the ranges of the cuts hold only when they are not 0.
constexpr std::array<RangedField<P>, 16> kFields{{
    {"hp_hz", &P::hp_hz, 20.0f, 2000.0f},
    {"low_shelf_hz", &P::low_shelf_hz, 20.0f, 20000.0f},
    {"low_shelf_db", &P::low_shelf_db, -24.0f, 24.0f},
    {"bell1_hz", &P::bell1_hz, 20.0f, 20000.0f},
    {"bell1_db", &P::bell1_db, -24.0f, 24.0f},
    {"bell1_q", &P::bell1_q, 0.1f, 12.0f},
    {"bell2_hz", &P::bell2_hz, 20.0f, 20000.0f},
    {"bell2_db", &P::bell2_db, -24.0f, 24.0f},
    {"bell2_q", &P::bell2_q, 0.1f, 12.0f},
    {"bell3_hz", &P::bell3_hz, 20.0f, 20000.0f},
    {"bell3_db", &P::bell3_db, -24.0f, 24.0f},
    {"bell3_q", &P::bell3_q, 0.1f, 12.0f},
    {"high_shelf_hz", &P::high_shelf_hz, 20.0f, 20000.0f},
    {"high_shelf_db", &P::high_shelf_db, -24.0f, 24.0f},
    {"lp_hz", &P::lp_hz, 1000.0f, 22000.0f},
    {"output_db", &P::output_db, -24.0f, 24.0f},
}};
// These index kFields, so they must follow its row order; inserting a row shifts all that come
// after it.
constexpr std::size_t kHp = 0, kLowShelfHz = 1, kLowShelfDb = 2, kBell1Hz = 3, kBell1Db = 4, kBell1Q = 5,
                      kBell2Hz = 6, kBell2Db = 7, kBell2Q = 8, kBell3Hz = 9, kBell3Db = 10, kBell3Q = 11,
                      kHighShelfHz = 12, kHighShelfDb = 13, kLp = 14, kOutput = 15;
// Checks run cuts first, then frequencies, gains, Qs and the output gain.
constexpr std::array<std::size_t, 14> kCheckOrderAfterCuts{
    kLowShelfHz, kBell1Hz, kBell2Hz, kBell3Hz, kHighShelfHz, kLowShelfDb, kBell1Db,
    kBell2Db,    kBell3Db, kHighShelfDb, kBell1Q, kBell2Q,  kBell3Q,      kOutput};

// step16 has the same 16 written into its exponent, so a change here must be made there too, or
// the glide times change.
constexpr std::uint64_t kControlPeriod = 16;
constexpr float kCutQ = 0.707f;
// Resting corner of the high cut while it is off, since the log2 of its setting of 0 is not
// finite.
constexpr float kHighCutOffLog2 = 14.4252157f;  // log2(22000)

// Returns the first failure, so the order decides which key is reported. An hp_hz of 0 passes as
// off, while 10 fails because it lies below 20.
base::Result<void> check(const ParametricEqParams& p) {
  for (const std::size_t cut : {kHp, kLp}) {
    const RangedField<P>& f = kFields[cut];
    if (p.*f.member == 0.0f) continue;
    if (auto ok = ensure_param_in_range(f.key, p.*f.member, f.min, f.max); !ok) return ok;
  }
  for (const std::size_t i : kCheckOrderAfterCuts) {
    const RangedField<P>& f = kFields[i];
    if (auto ok = ensure_param_in_range(f.key, p.*f.member, f.min, f.max); !ok) return ok;
  }
  return {};
}

// Exact comparison works because step16 snaps to the target.
bool is_moving(const auto& v) { return v.current != v.target; }

// current <- target + (current - target) (1 - coef)^16, landing on the target within 1e-6.
void step16(auto& v) {
  // With coef 0.01, keep is 0.99^16 = 0.851, so a gain going from 0 to 6 dB reaches 0.89 dB after
  // one tick.
  const float keep = std::pow(1.0f - v.coef, 16.0f);
  v.current = v.target + (v.current - v.target) * keep;
  // Without the snap a band could be redesigned tick after tick for inaudible changes, and a cut
  // fading out might not reach the exact 0 that lets process skip it.
  if (std::fabs(v.target - v.current) < 1e-6f) v.current = v.target;
}

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ParametricEqParams> {
  static constexpr std::string_view kName = "ParametricEqParams";
  static const FieldTable<kivo::dsp::ParametricEqParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::ParametricEqParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

ParametricEq::ParametricEq() {
  // The position is the processing order and must match the indices used in update_targets.
  constexpr std::array<FilterShape, kBands> kShapes{FilterShape::HighPass, FilterShape::LowShelf, FilterShape::Bell,
                                                    FilterShape::Bell,     FilterShape::Bell,     FilterShape::HighShelf,
                                                    FilterShape::LowPass};
  for (std::size_t i = 0; i < kBands; ++i) {
    bands_[i].shape = kShapes[i];
    // log2 Hz, so 1024 Hz. Without a reset first, the corners glide from here to their settings.
    bands_[i].freq.current = 10.0f;
    bands_[i].q.current = kCutQ;
  }
  update_targets();
}

// Leaves the current values alone, so it can run in mid-stream without a jump. It must run again
// after a rate change because the glide coefficients depend on the rate.
void ParametricEq::update_targets() noexcept {
  const float c = one_pole_coefficient(30.0f, sample_rate_);
  for (EqBand& band : bands_) band.freq.coef = band.q.coef = band.gain_db.coef = band.mix.coef = c;
  output_gain_.coef = c;
  const ParametricEqParams& p = params_;
  // Shelves and bells pass a mix of 0, which process doesn't read for them. A cut at 80 Hz gets a
  // frequency target of 6.32 and a mix of 1; switched off, it fades out while its corner glides to
  // the edge of its range.
  auto set = [this](std::size_t i, float freq_log2, float q, float gain_db, float mix) {
    bands_[i].freq.target = freq_log2;
    bands_[i].q.target = q;
    bands_[i].gain_db.target = gain_db;
    bands_[i].mix.target = mix;
  };
  set(0, std::log2(std::max(p.hp_hz, 20.0f)), kCutQ, 0.0f, p.hp_hz > 0.0f ? 1.0f : 0.0f);
  set(1, std::log2(p.low_shelf_hz), kCutQ, p.low_shelf_db, 0.0f);
  set(2, std::log2(p.bell1_hz), p.bell1_q, p.bell1_db, 0.0f);
  set(3, std::log2(p.bell2_hz), p.bell2_q, p.bell2_db, 0.0f);
  set(4, std::log2(p.bell3_hz), p.bell3_q, p.bell3_db, 0.0f);
  set(5, std::log2(p.high_shelf_hz), kCutQ, p.high_shelf_db, 0.0f);
  set(6, p.lp_hz > 0.0f ? std::log2(p.lp_hz) : kHighCutOffLog2, kCutQ, 0.0f, p.lp_hz > 0.0f ? 1.0f : 0.0f);
  output_gain_.target = std::pow(10.0f, p.output_db / 20.0f);
}

void ParametricEq::control_update(float rate) noexcept {
  for (EqBand& band : bands_) {
    // Taken before the steps: the last one may land on the target, and that final value still
    // needs its design.
    const bool changed = is_moving(band.freq) || is_moving(band.q) || is_moving(band.gain_db) || is_moving(band.mix);
    step16(band.freq);
    step16(band.q);
    step16(band.gain_db);
    step16(band.mix);
    if (changed || redesign_) {
      // Gliding in log2 makes the sweep even in octaves; exp2 turns it back into Hz, and the clamp
      // follows the current rate.
      band.filter.design(band.shape, clamp_corner_hz(std::exp2(band.freq.current), rate), rate,
                         std::max(band.q.current, 0.05f), band.gain_db.current);
    }
  }
  // Lowered only after the loop, so all seven bands see it.
  redesign_ = false;
}

void ParametricEq::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  // A first block at 48000 Hz matches the initial rate and skips this; redesign_ starts out true
  // so that the filters are designed anyway.
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    update_targets();
    redesign_ = true;
    for (EqBand& band : bands_) band.filter.clear();
  }
  for (float& sample : samples) {
    if (countdown_ == 0) {
      control_update(rate);
      countdown_ = kControlPeriod;
    }
    --countdown_;
    float x = finite_or_zero(sample);
    for (EqBand& band : bands_) {
      if (band.shape == FilterShape::HighPass || band.shape == FilterShape::LowPass) {
        if (band.mix.current == 0.0f) continue;
        // A crossfade, so switching a cut on or off doesn't click: a mix of 0.25 gives three
        // quarters dry and one quarter filtered.
        x = x + band.mix.current * (band.filter.tick(x) - x);
      } else if (band.gain_db.current == 0.0f && band.gain_db.target == 0.0f) {
        // Both current and target must be 0, so a glide from -6 to +6 dB isn't cut off as it
        // crosses zero. Clearing lets a band that is raised later start without old signal in its
        // state.
        band.filter.clear();
      } else {
        x = band.filter.tick(x);
      }
    }
    // Glides in linear gain. At 0 dB the factor starts and stays at 1.
    output_gain_.current = glide_toward(output_gain_.current, output_gain_.target, output_gain_.coef);
    sample = x * output_gain_.current;
  }
}

base::json::Value ParametricEq::params() const { return write_params(params_); }

base::Result<void> ParametricEq::set_params(base::json::Value value) {
  // Read without range checks, since a plain range would refuse the 0 that switches a cut off;
  // check handles that case.
  auto read = read_params<ParametricEqParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check(*read); !ok) return ok;
  apply_params(*read);
  return {};
}

bool ParametricEq::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<ParametricEqParams>);
  // Looks through wrappers to the effect inside; a donor of another type returns false and leaves
  // the setting as it was.
  const auto* other = dynamic_cast<const ParametricEq*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// Filter states and current values are kept, so the sound glides from the old setting to the new
// one.
void ParametricEq::apply_params(const ParametricEqParams& next) noexcept {
  params_ = next;
  update_targets();
}

std::span<const ParamDescriptor> ParametricEq::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool ParametricEq::set_param(std::string_view key, float value) noexcept {
  if (!set_live_param<ParametricEqParams>(params_, kFields, type_id(), key, value)) return false;
  // All targets are recomputed, not just the changed one; the others come out the same, so their
  // glides go on undisturbed.
  update_targets();
  return true;
}

// Jumps to the targets instead of gliding, which also ends the initial sweep from the
// constructor's values.
void ParametricEq::reset() noexcept {
  for (EqBand& band : bands_) {
    band.filter.clear();
    band.freq.current = band.freq.target;
    band.q.current = band.q.target;
    band.gain_db.current = band.gain_db.target;
    band.mix.current = band.mix.target;
  }
  output_gain_.current = output_gain_.target;
  countdown_ = 0;
  // With current equal to target nothing counts as moving, so without this flag the filters would
  // keep coefficients from before the jump.
  redesign_ = true;
}

}  // namespace kivo::dsp
