/*
 * Shifts the pitch and formants of a voice one sample at a time and learns from the engine's own
 * pitch estimates where the targets should lie. Setters and `observe` feed `update_targets`, which
 * turns settings plus measured state into four glide targets, and `process` steps the glides and
 * hands the resulting ratios to the shifter. A changed estimate goes back through `observe`, so
 * the targets can move in the middle of a block. After a reset or a new rate, the first block
 * starts on its targets instead of gliding to them.
 */
#include "effects_v2/pitch_v2/pitch_v2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"
#include "kivo-dsp/music_notes.h"

namespace kivo::dsp {
namespace {

using P = PitchV2Params;
constexpr std::array<RangedField<P>, 14> kFields{{
    {"semitones", &P::semitones, -24.0f, 24.0f},
    {"formant_semitones", &P::formant_semitones, -12.0f, 12.0f},
    {"formant_follow", &P::formant_follow, 0.0f, 1.0f},
    {"register_hz", &P::register_hz, 60.0f, 600.0f},
    {"register_strength", &P::register_strength, 0.0f, 1.0f},
    {"intonation", &P::intonation, 0.0f, 1.5f},
    {"max_shift", &P::max_shift, 0.0f, 24.0f},
    {"glide_ms", &P::glide_ms, 1.0f, 1000.0f},
    {"transient_preserve", &P::transient_preserve, 0.0f, 1.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"interval_mode", &P::interval_mode, 0.0f, 1.0f},
    {"degrees", &P::degrees, -14.0f, 14.0f},
    {"key", &P::key, 0.0f, 11.0f},
    {"scale", &P::scale, 0.0f, 5.0f},
}};

// The average weighs the nth voiced frame by 1/n up to 400 frames, then by a constant 1/400, so it
// keeps following slow changes instead of freezing.
constexpr std::uint32_t kAveragingFrames = 400;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::PitchV2Params> {
  static constexpr std::string_view kName = "PitchV2Params";
  static const FieldTable<kivo::dsp::PitchV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::PitchV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

float PitchV2::Glide::step() noexcept {
  current = glide_toward(current, target, coefficient);
  return current;
}

PitchV2::PitchV2() {
  update_coefficients();
  update_targets();
}

void PitchV2::update_coefficients() noexcept {
  const auto rate = static_cast<float>(rate_);
  pitch_.coefficient = one_pole_coefficient(std::max(params_.glide_ms, 0.0f), rate);
  formant_.coefficient = one_pole_coefficient(30.0f, rate);
  mix_.coefficient = one_pole_coefficient(20.0f, rate);
  activity_.coefficient = one_pole_coefficient(15.0f, rate);
}

// Degrees are rounded first, so 0.4 counts as no interval even with the mode on.
bool PitchV2::interval_active() const noexcept {
  return params_.interval_mode >= 0.5f && round_to_int32(params_.degrees) != 0;
}

// Works in semitones up to the clamp, then stores the pitch target in octaves: a total of 12
// becomes 1.0, and exp2 makes that a ratio of 2. The formant target stays in semitones and is
// divided by 12 in `process`.
void PitchV2::update_targets() noexcept {
  float total = params_.semitones;
  if (interval_active()) total += degree_offset_;
  if (params_.register_hz > 0.0f && frames_ > 5) {
    // With a mean of 100 Hz, a register of 200 Hz and strength 0.5, the error is 1 octave x 12 x
    // 0.5 = 6 semitones. `max_shift` must not be negative, because std::clamp needs its lower
    // bound at or below the upper one.
    const float error = (std::log2(params_.register_hz) - mean_log2_) * 12.0f * params_.register_strength;
    total += std::clamp(error, -params_.max_shift, params_.max_shift);
  }
  total = std::clamp(total, -24.0f, 24.0f);
  float pitch = total / 12.0f;
  // Intonation 0 subtracts the whole deviation and flattens the voice onto its mean; 1.5 adds half
  // of it again. This comes after the clamp, so the final shift may pass 24 semitones.
  if (params_.intonation != 1.0f) pitch += (params_.intonation - 1.0f) * deviation_;
  pitch_.target = pitch;
  formant_.target = params_.formant_follow * total + params_.formant_semitones;
  mix_.target = params_.mix;
  // A register above 0 keeps the effect active even while its pull is still waiting for frames.
  const bool neutral = params_.intonation == 1.0f && std::fabs(total) <= 0.01f &&
                       std::fabs(params_.formant_semitones) <= 0.01f && params_.register_hz <= 0.0f &&
                       !interval_active();
  activity_.target = neutral ? 0.0f : 1.0f;
}

void PitchV2::observe(const PitchEstimate& estimate) noexcept {
  if (estimate.voiced && shifter_.locked()) {
    // The count stops at its maximum, since wrapping to 0 would make the next weight a division by
    // zero.
    if (frames_ != std::numeric_limits<std::uint32_t>::max()) ++frames_;
    const float weight = std::max(1.0f / static_cast<float>(frames_), 1.0f / kAveragingFrames);
    const float pitch = std::log2(estimate.f0_hz);
    // The first frame has weight 1, so the mean becomes that pitch whatever it held before, and
    // the deviation below is 0.
    mean_log2_ += (pitch - mean_log2_) * weight;
    deviation_ = pitch - mean_log2_;
    if (interval_active()) {
      const std::int32_t key = round_to_int32(params_.key);
      const Scale scale = scale_from_float(params_.scale);
      const float sung = hz_to_note(estimate.f0_hz);
      // With neighbouring scale notes 60 and 61 and 60 held, a sung 60.6 stays on 60 (0.4 + 0.3 is
      // not below 0.6), while 60.7 moves to 61 (0.3 + 0.3 is below 0.7).
      const float nearest = nearest_scale_note(sung, key, scale);
      // The reference note changes only when the new one is nearer by more than 0.3 semitones.
      if (!have_note_ || std::fabs(sung - nearest) + 0.3f < std::fabs(sung - current_note_)) {
        have_note_ = true;
        current_note_ = nearest;
      }
      const std::int32_t base = round_to_int32(current_note_);
      const std::int32_t moved = transpose_by_degrees(base, round_to_int32(params_.degrees), key, scale_mask(scale));
      // The offset is the distance between two whole notes and is added to the sung pitch, so the
      // singer's detuning is carried along and not snapped. The subtraction is done in 64 bits so
      // it cannot overflow.
      degree_offset_ = static_cast<float>(static_cast<std::int64_t>(moved) - base);
    }
  }
  update_targets();
  // Has to follow `update_targets`, whose targets hold the pull from the sixth frame on. The test
  // here (>= 6) and the one there (> 5) must change together, or the jump would land on a target
  // without the pull.
  if (!register_primed_ && params_.register_hz > 0.0f && frames_ >= 6) {
    register_primed_ = true;
    pitch_.current = pitch_.target;
    formant_.current = formant_.target;
  }
}

void PitchV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  DenormalGuard guard;
  // Coefficients and the engine depend on the rate, so they are renewed before any sample is
  // handled.
  if (sample_rate != rate_) {
    rate_ = sample_rate;
    shifter_.set_rate(static_cast<float>(sample_rate));
    update_coefficients();
    mean_log2_ = 0.0f;
    frames_ = 0;
    first_block_ = true;
    register_primed_ = false;
  }
  update_targets();
  if (first_block_) {
    for (Glide* glide : {&pitch_, &formant_, &mix_, &activity_}) glide->current = glide->target;
    first_block_ = false;
  }
  for (float& sample : samples) {
    const float ratio = std::exp2(pitch_.step());
    const float formant_ratio = std::exp2(formant_.step() / 12.0f);
    // The estimate is compared before and after the sample so that `observe` runs only when it
    // changes, not once per sample, which would fill the average within a few milliseconds.
    const PitchEstimate before = shifter_.estimate();
    const PsolaOutput out = shifter_.process_sample(
        sample, {.ratio = ratio, .target_hz = 0.0f, .formant_ratio = formant_ratio,
                 .transient_preserve = params_.transient_preserve});
    if (!(shifter_.estimate() == before)) observe(shifter_.estimate());
    // The two glides multiply: mix 0.5 with activity 0.5 gives a quarter wet. At 0 the output is
    // the engine's dry signal rather than the raw input, so fading in or out does not shift the
    // timing.
    const float amount = mix_.step() * activity_.step();
    sample = out.dry + (out.wet - out.dry) * amount;
  }
}

base::json::Value PitchV2::params() const { return write_params(params_); }

// Reading and range checks come before anything is stored, so a refused value leaves the running
// setting as it was.
base::Result<void> PitchV2::set_params(base::json::Value value) {
  auto read = read_params<PitchV2Params>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // The register pull is off at exactly 0.
  if (auto ok = check_ranges_allowing_off<P>(*read, kFields, &P::register_hz); !ok) return ok;
  apply_params(*read);
  return {};
}

bool PitchV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<PitchV2Params>);
  const auto* other = dynamic_cast<const PitchV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// Leaves the glides' current values, the pitch average and the held note alone, so the sound moves
// to the new setting from where it is.
void PitchV2::apply_params(const PitchV2Params& next) noexcept {
  params_ = next;
  update_coefficients();
  update_targets();
}

std::span<const ParamDescriptor> PitchV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool PitchV2::set_param(std::string_view key, float value) noexcept {
  if (!set_live_param<PitchV2Params>(params_, kFields, type_id(), key, value)) return false;
  update_targets();
  return true;
}

// The held note needs no clearing because `have_note_` makes the next voiced frame replace it.
// Glide values are not touched either: `first_block_` sets them to their targets in the next
// `process`.
void PitchV2::reset() noexcept {
  shifter_.reset();
  mean_log2_ = 0.0f;
  frames_ = 0;
  deviation_ = 0.0f;
  degree_offset_ = 0.0f;
  have_note_ = false;
  register_primed_ = false;
  first_block_ = true;
}

}  // namespace kivo::dsp
