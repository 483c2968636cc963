/*
 * Shifts the voice in place in two stages, first pitch and formants together, then the formants
 * part of the way back, and blends the result with a dry copy delayed to line up with it. Both
 * embedded stages run fully wet, so the mix is applied once, here. set_params and take_params_from
 * derive the stages' settings from one FormantPitchParams, which is stored last, once the stages
 * have accepted theirs.
 */
#include "effects/formant_pitch/formant_pitch.h"

#include <algorithm>
#include <cmath>

#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::FormantPitchParams> {
  static constexpr std::string_view kName = "FormantPitchParams";
  static const FieldTable<kivo::dsp::FormantPitchParams>& fields() {
    using kivo::dsp::FormantPitchParams;
    static const FieldTable<FormantPitchParams> table{
        field("semitones", &FormantPitchParams::semitones),
        field("preserve", &FormantPitchParams::preserve),
        field("mix", &FormantPitchParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMaxSemitones = 24.0f;
constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr float kCorrectionGainLimit = 16.0f;

}  // namespace

FormantPitch::FormantPitch() : formant_(kCorrectionGainLimit), dry_line_(kDryDelay, 0.0f) {}

void FormantPitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    reset();
  }
  glide_.retarget(params_.semitones, std::fabs(params_.semitones) >= kMinShiftSemitones,
                  static_cast<float>(sample_rate_));
  const float mix = params_.mix;
  for (std::size_t start = 0; start < samples.size(); start += kPiece) {
    const std::span<float> piece = samples.subspan(start, std::min(kPiece, samples.size() - start));
    for (std::size_t n = 0; n < piece.size(); ++n) {
      // Reading the slot before overwriting it delays by exactly kDryDelay samples. The dry values
      // must be taken before the stages run, since those overwrite the piece.
      delayed_[n] = dry_line_[dry_index_];
      dry_line_[dry_index_] = piece[n];
      dry_index_ = (dry_index_ + 1) % kDryDelay;
    }
    pitch_.process(piece, sample_rate);
    formant_.process(piece, sample_rate);
    for (std::size_t n = 0; n < piece.size(); ++n) {
      glide_.advance();
      piece[n] = glide_.mix(piece[n] * mix + delayed_[n] * (1.0f - mix), delayed_[n]);
    }
  }
}

base::json::Value FormantPitch::params() const { return write_params(params_); }

base::Result<void> FormantPitch::set_params(base::json::Value value) {
  auto read = read_params<FormantPitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  const FormantPitchParams& p = *read;
  // Written as a negated conjunction so that NaN, which fails these comparisons, is refused too.
  if (!(std::fabs(p.semitones) <= kMaxSemitones && p.preserve >= 0.0f && p.preserve <= 1.0f &&
        p.mix >= 0.0f && p.mix <= 1.0f)) {
    return base::fail("Invalid formant pitch, preservation or mix");
  }
  using base::json::Value;
  if (auto applied = pitch_.set_params(Value{{"semitones", p.semitones}, {"mix", 1.0}}); !applied) {
    return applied;
  }
  // The pitch stage moves the formants by semitones, so this moves them back: 12 semitones with
  // preserve 0.5 gives -6, which leaves the formants 6 up.
  const Value formant_shift = base::json::number_or_null(-p.semitones * p.preserve);
  if (auto applied = formant_.set_params(Value{{"shift_semitones", formant_shift}, {"mix", 1.0}});
      !applied) {
    return applied;
  }
  params_ = p;
  return {};
}

bool FormantPitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const FormantPitch*>(&donor.innermost());
  if (other == nullptr) return false;
  // A donor at 24 semitones with preserve 1 needs a formant move of -24, outside -12..12, and is
  // refused; with preserve 0.25 it needs -6 and is taken.
  const FormantPitchParams& p = other->params_;
  // The one step that can refuse goes first, so that a refusal leaves everything as it was.
  if (!formant_.set_param("shift_semitones", -p.semitones * p.preserve)) return false;
  pitch_.take_params_from(other->pitch_);  // the same class: always taken
  params_ = p;
  return true;
}

void FormantPitch::reset() noexcept {
  pitch_.reset();
  formant_.reset();
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  dry_index_ = 0;
  glide_.land();
}

}  // namespace kivo::dsp
