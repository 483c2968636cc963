#pragma once
// A smooth swap's fading predecessor (PendingTail, effect_chain.h) at work inside its successor:
// how many tails are still sounding below a chain, and the runner that mixes a tail into each
// sub-block of the successor's plan.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {

// How many fading tails are still active below a chain: its tail, that tail's chain's tail, and so
// on down to the first inactive or missing one.
inline std::size_t active_tails_below(const EffectChain& chain) noexcept {
  std::size_t count = 0;
  for (const EffectChain* c = &chain; c->pending_tail() != nullptr && c->pending_tail()->active;
       c = &c->pending_tail()->chain) {
    ++count;
  }
  return count;
}

// Runs each sub-block of the successor's plan together with the tail: the old chain alone for the
// tail's hold, then a raised-cosine crossfade over `fade_len` samples (10 ms at the block's rate)
// from the old chain's output to the plan's, after which the tail is inactive and the plan runs
// alone. A deep tail renders alone, the plan left out, while more than two tails are active below
// it, so that a burst of swaps never runs more than a few chains per block. Audio thread; allocates
// nothing.
class TailRunner final : public SubBlockRunner {
 public:
  explicit TailRunner(PendingTail& tail) noexcept : tail_(&tail) {}

  bool run_sub_block(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
                     std::uint32_t sample_rate) noexcept override;

 private:
  PendingTail* tail_;
};

}  // namespace kivo::dsp
