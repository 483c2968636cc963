/*
 * Corrects pitch with two loops of different speed. For each sample, process_block glides the
 * correction, turns it into a ratio and passes the sample through shifter_; when the shifter's
 * estimate changes and is usable, decide_note picks a new target. The two meet in
 * correction_target_, written by decide_note and read from the next sample on. Guide samples pass
 * through their own tracker and leave their last note in guide_note_. Changed parameters have to
 * go through update_derived, since the loop reads the derived mix and glide values.
 */
#include "effects_v2/autotune_v2/autotune_v2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"
#include "helpers/vocoder_common.h"

namespace kivo::dsp {
namespace {

using P = AutotuneV2Params;
// The one list of names and limits: the JSON field table, the checked read in set_params and the
// live set_param all use it. The array size has to match the number of entries, as a larger size
// would leave blank fields at the end.
constexpr std::array<RangedField<P>, 10> kFields{{
    {"key", &P::key, 0.0f, 11.0f},
    {"scale", &P::scale, 0.0f, 5.0f},
    {"retune_ms", &P::retune_ms, 0.0f, 1000.0f},
    {"humanize", &P::humanize, 0.0f, 1.0f},
    {"amount", &P::amount, 0.0f, 1.0f},
    {"formant_semitones", &P::formant_semitones, -12.0f, 12.0f},
    {"transient_preserve", &P::transient_preserve, 0.0f, 1.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"note_hold", &P::note_hold, 0.0f, 1.0f},
    {"auto_key", &P::auto_key, 0.0f, 1.0f},
}};

constexpr std::array<std::string_view, 1> kSideInputs{"guide"};

// A guide below this level carries no note.
constexpr float kGuideFloorDb = -70.0f;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::AutotuneV2Params> {
  static constexpr std::string_view kName = "AutotuneV2Params";
  static const FieldTable<kivo::dsp::AutotuneV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::AutotuneV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

AutotuneV2::AutotuneV2() { update_derived(); }

void AutotuneV2::update_derived() noexcept {
  const auto rate = static_cast<float>(rate_);
  // The floor keeps the time constant above zero. Settings below 0.5 ms take the jump path in
  // process_block, which does not use this coefficient.
  retune_coefficient_ = one_pole_coefficient(std::max(params_.retune_ms, 0.5f), rate);
  mix_coefficient_ = one_pole_coefficient(20.0f, rate);
  mix_target_ = params_.mix;
}

void AutotuneV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  // A null guide makes decide_note fall back on the scale.
  process_block(samples, nullptr, sample_rate);
}

void AutotuneV2::process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> guide,
                                         std::uint32_t sample_rate) noexcept {
  split_at_carrier_end(samples, guide,
                       [&](std::span<float> part, const float* with) { process_block(part, with, sample_rate); });
}

void AutotuneV2::process_block(std::span<float> samples, const float* guide, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  DenormalGuard guard;
  // The rate has to be stored before update_derived, which reads it. The mix then starts at its
  // target instead of gliding there.
  if (sample_rate != rate_) {
    rate_ = sample_rate;
    shifter_.set_rate(static_cast<float>(sample_rate));
    guide_tracker_.configure(static_cast<float>(sample_rate));
    update_derived();
    mix_current_ = mix_target_;
    first_block_ = false;
  } else if (first_block_) {
    mix_current_ = mix_target_;
    first_block_ = false;
  }
  guide_present_ = guide != nullptr;
  const float formant_ratio = std::exp2(params_.formant_semitones / 12.0f);
  const bool jump = params_.retune_ms < 0.5f;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The push comes first in the condition, so each guide sample reaches the tracker; level and
    // voicing are checked only when the push returns true. When a check fails, guide_note_ keeps
    // the last note, which carries the target through gaps in the guide.
    if (guide != nullptr && guide_tracker_.push_sample(finite_or_zero(guide[i])) &&
        guide_tracker_.level_db() > kGuideFloorDb && guide_tracker_.voiced()) {
      guide_note_ = hz_to_note(guide_tracker_.f0_hz());
    }
    float correction = correction_target_;
    if (!jump) {
      correction_ = glide_toward(correction_, correction_target_, retune_coefficient_);
      correction = correction_;
    }
    // This must be a copy: process_sample can update the estimate, and the comparison below needs
    // the old value.
    const PitchEstimate before = shifter_.estimate();
    // Semitones become a frequency ratio: a correction of 2 gives exp2(2/12), about 1.122.
    const PsolaOutput out = shifter_.process_sample(
        samples[i], {.ratio = std::exp2(correction / 12.0f), .target_hz = 0.0f, .formant_ratio = formant_ratio,
                     .transient_preserve = params_.transient_preserve});
    const PitchEstimate& now = shifter_.estimate();
    if (!(now == before) && now.voiced && shifter_.locked()) decide_note(now);
    mix_current_ = glide_toward(mix_current_, mix_target_, mix_coefficient_);
    samples[i] = out.dry + (out.wet - out.dry) * mix_current_;
  }
}

// Chooses the note to hold and the distance to it, in semitones. Zero in smoothed_note_,
// held_note_ or guide_note_ stands for "no note yet".
void AutotuneV2::decide_note(const PitchEstimate& estimate) noexcept {
  const float sung = hz_to_note(estimate.f0_hz);
  std::int32_t key = round_to_int32(params_.key);
  const Scale scale = scale_from_float(params_.scale);
  if (params_.auto_key >= 0.5f) {
    key_estimator_.observe(sung, estimate.confidence);
    // An empty estimate leaves chosen_key_ as it was, so the last key found stays in use; until
    // there is one, the key parameter applies.
    if (const auto estimated = key_estimator_.estimate(scale)) chosen_key_ = estimated;
    if (chosen_key_) key = *chosen_key_;
  }
  // A leap of more than 3 semitones restarts the average at the new note instead of dragging it
  // there. Smaller moves shift it by 4 percent per decision: from 60 with 61 sung it goes to
  // 60.04.
  if (smoothed_note_ == 0.0f || std::fabs(sung - smoothed_note_) > 3.0f) {
    smoothed_note_ = sung;
  } else {
    smoothed_note_ += (sung - smoothed_note_) * 0.04f;
  }
  // Humanize measures the correction from the average, so quick deviations survive. With 60.5
  // sung, an average of 60.1, humanize 1 and target 60, the correction is -0.1 and the voice lands
  // on 60.4.
  const float reference = sung + (smoothed_note_ - sung) * params_.humanize;
  // Example: guide note 48 and reference 59.6 give round(11.6 / 12) = 1, so the held note is 60.
  if (guide_present_ && guide_note_ > 0.0f) {
    // The guide's note moved by whole octaves to the one nearest the voice.
    held_note_ = guide_note_ + 12.0f * std::round((reference - guide_note_) / 12.0f);
  } else {
    const float nearest = nearest_scale_note(reference, key, scale);
    // note_hold keeps a voice between two notes from flickering. Holding 60 with 61 as the
    // neighbour and note_hold 0.2, a reference of 60.55 stays (0.55 against 0.65), while 60.65
    // switches (0.65 against 0.55).
    if (held_note_ == 0.0f || std::fabs(reference - held_note_) > std::fabs(reference - nearest) + params_.note_hold) {
      held_note_ = nearest;
    }
  }
  correction_target_ = (held_note_ - reference) * params_.amount;
}

base::json::Value AutotuneV2::params() const { return write_params(params_); }

base::Result<void> AutotuneV2::set_params(base::json::Value value) {
  auto read = read_checked_params<AutotuneV2Params>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool AutotuneV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<AutotuneV2Params>);
  const auto* other = dynamic_cast<const AutotuneV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// Clearing the held note lets the next decision take the nearest note without the note_hold
// margin. The current correction and mix are kept, so the sound moves to the new setting by
// gliding.
void AutotuneV2::apply_params(const AutotuneV2Params& next) noexcept {
  params_ = next;
  update_derived();
  held_note_ = 0.0f;
}

std::span<const std::string_view> AutotuneV2::side_input_names() const noexcept { return kSideInputs; }

std::span<const ParamDescriptor> AutotuneV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool AutotuneV2::set_param(std::string_view key, float value) noexcept {
  const float key_before = params_.key;
  if (!set_live_param<AutotuneV2Params>(params_, kFields, type_id(), key, value)) return false;
  update_derived();
  // Only a real key change drops the held note; moving other parameters live does not disturb it.
  if (params_.key != key_before) held_note_ = 0.0f;
  return true;
}

// Parameters, rate and coefficients survive. mix_current_ is not set here: first_block_ makes the
// next block start it at the target. guide_present_ needs no clearing, as each block sets it
// before use.
void AutotuneV2::reset() noexcept {
  shifter_.reset();
  key_estimator_.clear();
  chosen_key_.reset();
  guide_tracker_.configure(static_cast<float>(rate_));
  guide_note_ = 0.0f;
  correction_ = 0.0f;
  correction_target_ = 0.0f;
  smoothed_note_ = 0.0f;
  held_note_ = 0.0f;
  first_block_ = true;
}

}  // namespace kivo::dsp
