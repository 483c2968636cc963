#pragma once
// The optional pitch tracker of an owner that follows the speaker's pitch only some of the time
// (the cross-synthesis vocoder's hold features, the song source).
//
//   PitchFollower follower;
//   follower.set_sample_rate(48000.0f);
//   follower.set_enabled(true);          // a tracker prepared for 48000 Hz, -55 dB threshold
//   if (F0Tracker* t = follower.tracker()) { if (t->push_sample(x) && t->voiced()) use(t->f0_hz()); }
//
// The tracker lives inside the follower (its buffers are fixed arrays), so switching it on or off
// and preparing it never allocate: an owner may do either on the audio thread. Preparing clears
// the tracker's history and outputs and keeps its voicing threshold. One thread at a time.

#include "pitch/f0_tracker.h"

namespace kivo::dsp {

class PitchFollower {
 public:
  PitchFollower() noexcept : tracker_(48000.0f) {}

  // Records the rate; a present tracker is prepared for it and its running state cleared.
  void set_sample_rate(float sample_rate) noexcept;
  // On while absent: a tracker prepared for the recorded rate with reset outputs. On while present:
  // nothing. Off: no tracker.
  void set_enabled(bool on) noexcept;

  // The tracker, or null while the follower is off.
  F0Tracker* tracker() noexcept { return present_ ? &tracker_ : nullptr; }
  const F0Tracker* tracker() const noexcept { return present_ ? &tracker_ : nullptr; }
  float sample_rate() const noexcept { return rate_; }

 private:
  F0Tracker tracker_;
  float rate_ = 48000.0f;
  bool present_ = false;
};

}  // namespace kivo::dsp
