#pragma once
// How a pitch shifter follows a shift that is changed while a voice plays, so that neither the
// changed ratio nor the switch between its shifted and its dry voice makes a step in the output:
//
//   glide.retarget(params_.semitones, is_shifting, rate_hz);  // block start
//   for (float& sample : block) {
//     glide.advance();
//     sample = glide.mix(shift(sample, std::exp2(glide.semitones() / 12.0f)), dry);
//   }
//
// The shift moves linearly, in semitones, from where it stands to the target over kGlideMs; a
// target changed mid-way turns the glide there, again over kGlideMs. The share of the shifted
// voice moves linearly over kCrossfadeMs toward 1 while the target counts as a shift and toward 0
// (the dry voice alone) while it does not; each shifter says which targets count, as its own
// no-shift edge has it. A target that is not finite, or a shift that stands on one, is taken at
// once. After construction and after `land` the next `retarget` takes its target and share at
// once, so a fresh or reset shifter starts at what is set. Times are in milliseconds of the rate
// given to `retarget`. Allocates nothing; one thread at a time.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kivo::dsp {

class ShiftGlide {
 public:
  static constexpr float kGlideMs = 20.0f;
  static constexpr float kCrossfadeMs = 10.0f;

  void retarget(float semitones, bool is_shifting, float rate_hz) noexcept {
    const float share = is_shifting ? 1.0f : 0.0f;
    if (is_landing_ || !std::isfinite(semitones) || !std::isfinite(semitones_)) {
      semitones_ = semitones;
      glide_remaining_ = 0;
      if (is_landing_) share_ = share;
      is_landing_ = false;
    } else if (semitones != target_) {
      glide_remaining_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(kGlideMs * 0.001f * rate_hz), 1);
      semitone_step_ = (semitones - semitones_) / static_cast<float>(glide_remaining_);
    }
    target_ = semitones;
    share_target_ = share;
    share_step_ = 1.0f / std::max(kCrossfadeMs * 0.001f * rate_hz, 1.0f);
  }

  // Makes the next `retarget` take its values at once.
  void land() noexcept { is_landing_ = true; }

  // Moves one sample toward the targets.
  void advance() noexcept {
    if (glide_remaining_ > 0) semitones_ = --glide_remaining_ == 0 ? target_ : semitones_ + semitone_step_;
    if (share_ != share_target_) {
      share_ = share_ < share_target_ ? std::min(share_ + share_step_, share_target_)
                                      : std::max(share_ - share_step_, share_target_);
    }
  }

  // The shift in semitones at this sample; the target exactly once the glide has ended.
  float semitones() const noexcept { return semitones_; }
  bool is_gliding() const noexcept { return glide_remaining_ > 0; }
  // This sample's output: `dry` or `shifted` as they are outside a crossfade, else the two
  // weighted by the share of the shifted voice (float or double samples).
  template <class Sample>
  Sample mix(Sample shifted, Sample dry) const noexcept {
    if (share_ == 0.0f) return dry;
    if (share_ == 1.0f) return shifted;
    const auto share = static_cast<Sample>(share_);
    return shifted * share + dry * (static_cast<Sample>(1) - share);
  }

 private:
  bool is_landing_ = true;
  float semitones_ = 0.0f;
  float target_ = 0.0f;
  float semitone_step_ = 0.0f;  // semitones per sample
  std::uint32_t glide_remaining_ = 0;  // samples until the shift stands on its target
  float share_ = 0.0f;  // of the shifted voice, 0..1
  float share_target_ = 0.0f;
  float share_step_ = 0.0f;  // per sample
};

}  // namespace kivo::dsp
