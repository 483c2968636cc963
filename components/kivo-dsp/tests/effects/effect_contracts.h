#pragma once
// What every effect owes the runtime, checked the same way for each family of effects: a disabled
// effect passes blocks through and keeps no history, a reset makes a run repeat, and the output
// does not depend on how the audio is cut into blocks.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-dsp/effect.h"

namespace kivo::dsp::testing {

using EffectMaker = std::function<std::unique_ptr<Effect>()>;

// Disabled, `first` passes unchanged at two rates; enabled again, `second` comes out as from a
// fresh effect.
inline void expect_disabled_passes_through(const EffectMaker& make, const std::vector<float>& first,
                                           const std::vector<float>& second) {
  auto fresh = make();
  auto toggled = make();
  toggled->set_enabled(false);
  EXPECT_FALSE(toggled->is_enabled());
  EXPECT_EQ(run_in_blocks(*toggled, first, first.size()), first);
  EXPECT_EQ(run_in_blocks(*toggled, first, 480, 44100), first);  // nor does it look at the rate
  toggled->set_enabled(true);
  EXPECT_EQ(run_in_blocks(*toggled, second, 480), run_in_blocks(*fresh, second, 480));
}

// After `reset`, `input` gives the same output as the first time.
inline void expect_reset_repeats(const EffectMaker& make, const std::vector<float>& input) {
  auto effect = make();
  const std::vector<float> first = run_in_blocks(*effect, input, 480);
  effect->reset();
  EXPECT_EQ(run_in_blocks(*effect, input, 480), first);
}

// `input` in blocks of each size gives what it gives in one block.
inline void expect_block_size_independent(const EffectMaker& make, const std::vector<float>& input,
                                          std::initializer_list<std::size_t> blocks = {1, 7, 128, 480}) {
  auto whole = make();
  const std::vector<float> want = run_in_blocks(*whole, input, input.size());
  for (const std::size_t block : blocks) {
    auto split = make();
    EXPECT_EQ(run_in_blocks(*split, input, block), want) << "blocks of " << block;
  }
}

}  // namespace kivo::dsp::testing
