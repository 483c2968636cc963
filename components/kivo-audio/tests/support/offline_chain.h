#pragma once
// What the end-to-end tests compare a recording with: the same effect chain run offline in the
// loop's 10 ms blocks, and the stretch of a recording where the signal is audible.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kivo-dsp/effect_chain.h"

namespace kivo::audio::testing {

// `input` after `chain` processed it in consecutive blocks of `block` samples at `rate`.
inline std::vector<float> run_chain_offline(dsp::EffectChain& chain, std::vector<float> input, std::uint32_t rate,
                                            std::size_t block = 480) {
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::size_t n = std::min(block, input.size() - at);
    chain.process_in_place(std::span<float>(input).subspan(at, n), rate);
  }
  return input;
}

// [first, last) of the samples whose magnitude reaches `level`.
inline std::pair<std::size_t, std::size_t> audible_stretch(const std::vector<float>& x, float level) {
  std::size_t first = 0;
  while (first < x.size() && std::fabs(x[first]) < level) ++first;
  std::size_t last = x.size();
  while (last > first && std::fabs(x[last - 1]) < level) --last;
  return {first, last};
}

}  // namespace kivo::audio::testing
