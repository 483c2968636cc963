/*
 * Records the sample rate and configures the embedded tracker when it is switched on or its rate
 * changes while on.
 */
#include "pitch/pitch_follower.h"

namespace kivo::dsp {

void PitchFollower::set_sample_rate(float sample_rate) noexcept {
  rate_ = sample_rate;
  if (present_) tracker_.configure(sample_rate);
}

void PitchFollower::set_enabled(bool on) noexcept {
  if (on && !present_) tracker_.configure(rate_);
  present_ = on;
}

}  // namespace kivo::dsp
