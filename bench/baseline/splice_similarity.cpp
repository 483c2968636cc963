// A baseline for bench/pitch_family_bench.cpp: the library's splice_similarity.cpp with the splice
// sums accumulated in arrays that go through memory at every sample, compiled into the benchmark
// and timed beside the library's code. Apart from the namespace (kivo::bench::baseline) and the
// includes of the sibling copies, the text below is the library's in that form.

#include "baseline/splice_similarity.h"

#include "simd/simd_clones.h"

namespace kivo::dsp {}

namespace kivo::bench::baseline {

using namespace kivo::dsp;

// Built for AVX2 as well and chosen at load time where the processor has it: the lanes then fill
// four registers per sum, whose additions overlap instead of each waiting for the last. The AVX2
// build has no fused multiply-add, so the sums stay the same.
KIVO_AVX2_CLONES SpliceSums splice_sums(std::span<const float> reference,
                                                                          const float* rows, std::size_t row,
                                                                          std::size_t stride) noexcept {
  std::array<float, kSpliceLanes> cross{};
  std::array<float, kSpliceLanes> energy{};
  const std::size_t length = reference.size();
  for (std::size_t m = 0, n = 0; n < length; ++m) {
    for (std::size_t p = 0; p < stride && n < length; ++p, ++n) {
      const float r = reference[n];
      const float* samples = rows + p * row + m;
      for (std::size_t lane = 0; lane < kSpliceLanes; ++lane) {
        const float x = samples[lane];
        cross[lane] += r * x;
        energy[lane] += x * x;
      }
    }
  }
  return SpliceSums{cross, energy};
}

}  // namespace kivo::bench::baseline
