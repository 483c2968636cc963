#pragma once
// What the lab tests play through a running preview.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace kivo::app::testing {

// One 10 ms block at 48 kHz of a 220 Hz sine of peak `amplitude`, from sample `start` of the tone:
// what a lab test plays through a running preview block by block.
inline std::vector<float> tone_block(std::size_t start, float amplitude) {
  std::vector<float> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(start + i) / 48000.0f);
  }
  return block;
}

}  // namespace kivo::app::testing
