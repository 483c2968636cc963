/*
 * Feeds the same input to the old chain and the new plan and blends their outputs by a position
 * kept in the tail across calls, until hold and fade have run out.
 */
#include "chain/pending_tail.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::dsp {
namespace {

// One block of the live voice: a preset switched in is heard alone within it.
constexpr double kTailFadeSeconds = 0.01;

}  // namespace

bool TailRunner::run_sub_block(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
                               std::uint32_t rate) noexcept {
  PendingTail& tail = *tail_;
  if (!tail.active) return run_plan_sub_block(plan, effects, block, side, rate);

  if (tail.deep) {
    if (active_tails_below(tail.chain) > 2) {
      tail.chain.process_in_place(block, rate);
      // The old chain adds nothing to the side signal, as with w = 0 below; position stays put, so
      // hold and fade wait.
      std::fill(side.begin(), side.end(), 0.0f);
      return true;
    }
    tail.deep = false;
  }

  const std::span<float> old_output = std::span<float>(tail.buffer).first(block.size());
  // Taken before the plan overwrites block in place.
  std::copy(block.begin(), block.end(), old_output.begin());
  if (!run_plan_sub_block(plan, effects, block, side, rate)) return false;
  tail.chain.process_in_place(old_output, rate);
  if (tail.fade_len == 0) {
    // Set once, at the first mixed block: 480 samples at 48000 Hz. The minimum of 1 keeps the
    // phase division valid.
    tail.fade_len = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kTailFadeSeconds * rate));
  }
  const std::uint64_t end = tail.hold_len + tail.fade_len;
  // Samples past the end keep the plan's output unchanged.
  for (std::size_t i = 0; i < block.size() && tail.position < end; ++i, ++tail.position) {
    double w = 0.0;
    if (tail.position >= tail.hold_len) {
      const double phase = static_cast<double>(tail.position - tail.hold_len) / tail.fade_len;
      w = 0.5 - 0.5 * std::cos(std::numbers::pi * phase);
    }
    block[i] = static_cast<float>((1.0 - w) * old_output[i] + w * block[i]);
    if (!side.empty()) side[i] = static_cast<float>(w * side[i]);
  }
  if (tail.position >= end) tail.active = false;
  return true;
}

}  // namespace kivo::dsp
