/*
 * Computes, for each lag tau below out.size(), the sum of squared differences between x[j] and x[j
 * + tau] over the window. Whole blocks of lags share one pass over the window; leftover lags take
 * one pass each.
 */
#include "baseline/yin_difference.h"

#include <algorithm>
#include <array>

namespace kivo::bench::baseline {
namespace {

constexpr std::size_t kLagBlock = 16;

}  // namespace

// x needs at least window + out.size() - 1 samples, since the last lag reads that far.
void yin_difference(std::span<const float> x, std::size_t window, std::span<float> out) noexcept {
  const std::size_t lags = out.size();
  std::size_t tau = 0;
  for (; lags >= kLagBlock && tau + kLagBlock <= lags; tau += kLagBlock) {
    std::array<float, kLagBlock> sums{};
    for (std::size_t j = 0; j < window; ++j) {
      const float xj = x[j];
      const float* shifted = x.data() + j + tau;
      for (std::size_t k = 0; k < kLagBlock; ++k) {
        const float d = xj - shifted[k];
        sums[k] += d * d;
      }
    }
    std::copy(sums.begin(), sums.end(), out.begin() + static_cast<std::ptrdiff_t>(tau));
  }
  for (; tau < lags; ++tau) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < window; ++j) {
      const float d = x[j] - x[j + tau];
      sum += d * d;
    }
    out[tau] = sum;
  }
}

}  // namespace kivo::bench::baseline
