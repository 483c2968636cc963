#pragma once
// The on/off flag every first-generation effect keeps: set and read, nothing else changes.
// Switching off and on again resumes with the history as it was left.

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

class EffectWithEnabledFlag : public Effect {
 public:
  bool is_enabled() const noexcept final { return enabled_; }
  void set_enabled(bool enabled) noexcept final { enabled_ = enabled; }

 private:
  bool enabled_ = true;
};

}  // namespace kivo::dsp
