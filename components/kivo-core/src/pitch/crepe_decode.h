#pragma once
// Decoding of one CREPE frame's 360 logits into a pitch and a confidence.

#include <cstddef>
#include <span>

namespace kivo::core {

inline constexpr std::size_t kCrepeBins = 360;

struct CrepeEstimate {
  float pitch_hz = 0.0f;
  float confidence = 0.0f;
};

// Softmax over all bins (after subtracting the largest non-NaN logit); the pitch is 10 Hz times
// 2^(cents / 1200) of the probability-weighted cents (bin k = 1997.3794 + 20 k cents), summed in
// bin order in single precision; the confidence is the largest non-NaN probability.
CrepeEstimate decode_crepe_frame(std::span<const float, kCrepeBins> logits);

}  // namespace kivo::core
