#include "effects/pitch_shift/pitch_shift.h"

#include <algorithm>
#include <cmath>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::PitchShiftParams> {
  static constexpr std::string_view kName = "PitchShiftParams";
  static const FieldTable<kivo::dsp::PitchShiftParams>& fields() {
    using kivo::dsp::PitchShiftParams;
    static const FieldTable<PitchShiftParams> table{
        field("semitones", &PitchShiftParams::semitones),
        field("grain_size_ms", &PitchShiftParams::grain_size_ms, 50.0f),
        field("transient_preserve", &PitchShiftParams::transient_preserve, 0.5f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr float kTransientFluxPerBin = 0.05f;
constexpr float kTransientDecayPerSample = 0.995f;  // the dry share halves in about 138 samples
// Hops from the frame that detects an attack to the hop in which the attack is heard:
// (frame size - hop) / hop.
constexpr unsigned kTransientDelayHops =
    (PeakLockedVocoder::kFrameSize - PeakLockedVocoder::kHop) / PeakLockedVocoder::kHop;
// A frame before a detection belongs to the attack's rise while its flux stays above this share of
// the next frame's.
constexpr float kRiseFloorShare = 1.0f / 256.0f;
// Frames after a reset until a frame's window lies wholly after it.
constexpr unsigned kFramesToFill = PeakLockedVocoder::kFrameSize / PeakLockedVocoder::kHop;

}  // namespace

PitchShift::PitchShift()
    : dry_line_(PeakLockedVocoder::kLatencySamples, 0.0f),
      previous_magnitude_(PeakLockedVocoder::kBins, 0.0f) {}

void PitchShift::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }
  if (samples.empty()) return;
  glide_.retarget(params_.semitones, !(std::fabs(params_.semitones) < kMinShiftSemitones), rate);
  // Outside a glide the ratio is the target's, exactly.
  float ratio = std::exp2(glide_.semitones() / 12.0f);
  // A share outside 0..1 would subtract the shifted voice or amplify the dry one.
  const float dry_share = std::isnan(params_.transient_preserve)
                              ? 0.0f
                              : std::clamp(params_.transient_preserve, 0.0f, 1.0f);

  for (float& sample : samples) {
    const float x = sample;
    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    if (++dry_index_ == dry_line_.size()) dry_index_ = 0;

    const bool was_gliding = glide_.is_gliding();
    glide_.advance();
    if (was_gliding) ratio = std::exp2(glide_.semitones() / 12.0f);
    const PeakLockedVocoder::Step step = vocoder_.process_sample(x, ratio);
    if (step.is_frame_done) {
      const std::span<const float> magnitude = vocoder_.magnitudes();
      float flux = 0.0f;
      for (std::size_t k = 0; k < magnitude.size(); ++k) {
        flux += std::max(magnitude[k] - previous_magnitude_[k], 0.0f);
        previous_magnitude_[k] = magnitude[k];
      }
      // A frame compared with one whose window reached back before the reset meets the zeros the
      // reset left, not the voice before it: the voice a new or reset instance starts on rises out
      // of them without being an attack, and blending the dry voice in there would play it over
      // the shifted one at its own level.
      if (frames_since_reset_ <= kFramesToFill + kTransientDelayHops) ++frames_since_reset_;
      const float mean_flux = flux / static_cast<float>(magnitude.size());
      const bool is_transient = frames_since_reset_ > kFramesToFill && mean_flux > kTransientFluxPerBin;
      // An attack that builds up over several hops (a soft onset, or a step still moving into the
      // window) crosses the threshold only in a later frame of its rise, and every frame of the
      // rise may cross it. The attack is where the rise began: the frames before this one whose
      // flux climbed to it without a break, as far back as the output has not yet played them and
      // no further than the first frame that lies wholly after a reset. The blend starts there,
      // once: not where the voice already stands at its level, where a dry voice of another pitch
      // stepping in over the shifted one is a click.
      attack_frames_ <<= 1;
      if (is_transient && !was_transient_) {
        unsigned rise = 0;
        float later = mean_flux;
        while (rise < kTransientDelayHops && rise + kFramesToFill + 1 < frames_since_reset_ &&
               flux_history_[rise] > later * kRiseFloorShare && flux_history_[rise] < later) {
          later = flux_history_[rise];
          ++rise;
        }
        attack_frames_ |= 1u << rise;
      }
      was_transient_ = is_transient;
      for (std::size_t n = flux_history_.size() - 1; n > 0; --n) flux_history_[n] = flux_history_[n - 1];
      flux_history_[0] = mean_flux;
      if ((attack_frames_ >> kTransientDelayHops) & 1u) transient_level_ = 1.0f;
    }

    const float k = dry_share * transient_level_;
    sample = glide_.mix(dry * k + step.wet * (1.0f - k), dry);
    transient_level_ *= kTransientDecayPerSample;
  }
}

base::json::Value PitchShift::params() const { return write_params(params_); }

base::Result<void> PitchShift::set_params(base::json::Value value) {
  auto read = read_params<PitchShiftParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool PitchShift::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const PitchShift*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void PitchShift::reset() noexcept {
  vocoder_.reset();
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  dry_index_ = 0;
  std::fill(previous_magnitude_.begin(), previous_magnitude_.end(), 0.0f);
  attack_frames_ = 0;
  was_transient_ = false;
  flux_history_.fill(0.0f);
  frames_since_reset_ = 0;
  transient_level_ = 0.0f;
  glide_.land();
}

}  // namespace kivo::dsp
