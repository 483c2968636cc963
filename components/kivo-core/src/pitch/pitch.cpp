#include "kivo-core/pitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kivo::core {

namespace {

// 1127 ln(1 + 50 / 700) and 1127 ln(1 + 1100 / 700) - that: the scale's values at the ends of the
// 50..1100 Hz range that the coarse values 1..255 cover.
constexpr float kMelAt50Hz = 77.75493f;
constexpr float kMelSpan = 986.65326f;
constexpr float kCoarseMin = 1.0f;
constexpr float kCoarseMax = 255.0f;

template <class Keep>
std::vector<float> windowed_median(std::span<const float> values, Keep keep, float if_empty) {
  const std::size_t n = values.size();
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<float, 3> window{};
    std::size_t count = 0;
    const std::size_t first = i == 0 ? 0 : i - 1;
    const std::size_t last = std::min(i + 1, n - 1);
    for (std::size_t j = first; j <= last; ++j) {
      if (keep(values[j])) window[count++] = values[j];
    }
    if (count == 0) {
      out[i] = if_empty;
      continue;
    }
    // Insertion sort of at most three values; NaN sorts last so the order stays strict and weak.
    const auto before = [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    for (std::size_t a = 1; a < count; ++a) {
      for (std::size_t b = a; b > 0 && before(window[b], window[b - 1]); --b) std::swap(window[b], window[b - 1]);
    }
    out[i] = window[count / 2];
  }
  return out;
}

}  // namespace

std::string_view to_string(PitchType type) { return type == PitchType::CrepeOnnx ? "CrepeOnnx" : "RmvpeOnnx"; }

float pitch_shift_factor(std::int32_t pitch_semitones) {
  return std::exp2(static_cast<float>(pitch_semitones) / 12.0f);
}

std::int64_t coarse_pitch(float hz, CoarseRounding rounding) {
  if (!(hz > 0.0f) && !std::isnan(hz)) return rounding == CoarseRounding::Truncate ? 0 : 1;
  const float mel = std::log(hz / 700.0f + 1.0f) * 1127.0f;
  float coarse = (mel - kMelAt50Hz) * 254.0f / kMelSpan + 1.0f;
  coarse = std::min(std::max(coarse, kCoarseMin), kCoarseMax);
  if (std::isnan(coarse)) return 0;
  return rounding == CoarseRounding::Truncate ? static_cast<std::int64_t>(coarse)
                                              : static_cast<std::int64_t>(std::round(coarse));
}

std::vector<float> median_voiced(std::span<const float> values) {
  return windowed_median(values, [](float v) { return v > 0.0f; }, 0.0f);
}

std::vector<float> median3(std::span<const float> values) {
  return windowed_median(values, [](float) { return true; }, 0.0f);
}

}  // namespace kivo::core
