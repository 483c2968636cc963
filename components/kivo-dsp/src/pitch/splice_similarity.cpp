#include "pitch/splice_similarity.h"

#include <cstring>

#include "simd/simd_clones.h"

namespace kivo::dsp {

namespace {

// Eight lanes side by side (GCC's vector extension: element-wise operations, each rounded as the
// float operation it stands for). Only ever a local: passing one by value would depend on AVX.
using SpliceVector = float __attribute__((vector_size(32)));
constexpr std::size_t kSpliceVectorLanes = 8;
static_assert(kSpliceLanes == 4 * kSpliceVectorLanes);

}  // namespace

// Built for AVX2 as well and chosen at load time where the processor has it: the lanes then fill
// four registers per sum, whose additions overlap instead of each waiting for the last. The AVX2
// build has no fused multiply-add, so the sums stay the same. The sums are held in named vectors so
// that they stay in registers from one sample to the next instead of going through memory.
KIVO_AVX2_CLONES SpliceSums splice_sums(std::span<const float> reference, const float* rows, std::size_t row,
                                        std::size_t stride) noexcept {
  SpliceVector cross0{}, cross1{}, cross2{}, cross3{};
  SpliceVector energy0{}, energy1{}, energy2{}, energy3{};
  constexpr std::size_t kBytes = sizeof(SpliceVector);
  const std::size_t length = reference.size();
  for (std::size_t m = 0, n = 0; n < length; ++m) {
    for (std::size_t p = 0; p < stride && n < length; ++p, ++n) {
      const SpliceVector r = SpliceVector{} + reference[n];
      const float* samples = rows + p * row + m;
      SpliceVector x0, x1, x2, x3;
      std::memcpy(&x0, samples, kBytes);
      std::memcpy(&x1, samples + kSpliceVectorLanes, kBytes);
      std::memcpy(&x2, samples + 2 * kSpliceVectorLanes, kBytes);
      std::memcpy(&x3, samples + 3 * kSpliceVectorLanes, kBytes);
      cross0 += r * x0;
      cross1 += r * x1;
      cross2 += r * x2;
      cross3 += r * x3;
      energy0 += x0 * x0;
      energy1 += x1 * x1;
      energy2 += x2 * x2;
      energy3 += x3 * x3;
    }
  }
  SpliceSums sums;
  std::memcpy(sums.cross.data(), &cross0, kBytes);
  std::memcpy(sums.cross.data() + kSpliceVectorLanes, &cross1, kBytes);
  std::memcpy(sums.cross.data() + 2 * kSpliceVectorLanes, &cross2, kBytes);
  std::memcpy(sums.cross.data() + 3 * kSpliceVectorLanes, &cross3, kBytes);
  std::memcpy(sums.energy.data(), &energy0, kBytes);
  std::memcpy(sums.energy.data() + kSpliceVectorLanes, &energy1, kBytes);
  std::memcpy(sums.energy.data() + 2 * kSpliceVectorLanes, &energy2, kBytes);
  std::memcpy(sums.energy.data() + 3 * kSpliceVectorLanes, &energy3, kBytes);
  return sums;
}

}  // namespace kivo::dsp
