#pragma once
// How many fading tails are still active below a chain: its plan's tail, that tail's chain's
// tail, and so on down to the first inactive or missing one.

#include <cstddef>

#include "kivo-dsp/effect_chain.h"

namespace kivo::dsp {

inline std::size_t active_tails_below(const EffectChain& chain) noexcept {
  std::size_t count = 0;
  for (const EffectChain* c = &chain; c->plan() != nullptr && c->plan()->tail && c->plan()->tail->active;
       c = &c->plan()->tail->chain) {
    ++count;
  }
  return count;
}

}  // namespace kivo::dsp
