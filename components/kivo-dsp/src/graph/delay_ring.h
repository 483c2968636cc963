#pragma once
// A fixed ring used as an integer delay: each sample is stored at the write index and the sample
// written `delay` samples earlier comes out; a delay of 0 passes the signal unchanged. The ring's
// length must be a power of two and exceed `delay`. Allocates nothing.

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::dsp {

inline void delay_through(std::vector<float>& ring, std::uint64_t& write_index, std::uint64_t delay,
                          std::span<float> samples) noexcept {
  const std::uint64_t mask = ring.size() - 1;
  for (float& sample : samples) {
    ring[write_index] = sample;
    sample = ring[(write_index - delay) & mask];
    write_index = (write_index + 1) & mask;
  }
}

}  // namespace kivo::dsp
