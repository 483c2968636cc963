#pragma once
// The inner sums of the splice searches of the time-domain pitch shifters (WSOLA and the harmony
// shifter): for several candidate segments at once, each one's energy and its cross product with
// a reference segment.
//
// The candidates are laid out in phase rows so that neighbouring candidates sit side by side: with
// candidates `stride` samples apart in the signal, row p holds signal samples p, p + stride,
// p + 2 stride, ... (each row `row` entries long), and sample n of lane l is
// rows[(n % stride) * row + n / stride + l]. Every lane sums in sample order, one product at a
// time, so the results equal those of scoring each candidate on its own in a plain loop.
// Allocates nothing.

#include <array>
#include <cstddef>
#include <span>

namespace kivo::dsp {

// Candidates per call: enough independent sums to keep the adder busy (each lane's sum is one
// chain of dependent additions).
inline constexpr std::size_t kSpliceLanes = 32;

struct SpliceSums {
  std::array<float, kSpliceLanes> cross{};   // sum of reference[n] x[n]
  std::array<float, kSpliceLanes> energy{};  // sum of x[n]^2
};

// Lanes 0..kSpliceLanes-1 starting at `rows`; the rows must hold every sample the lanes read.
SpliceSums splice_sums(std::span<const float> reference, const float* rows, std::size_t row,
                       std::size_t stride) noexcept;

}  // namespace kivo::dsp
