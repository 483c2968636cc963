#include "pitch/harmony_shifter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "pitch/splice_similarity.h"
#include "simd/simd_clones.h"

namespace kivo::dsp {

namespace {

constexpr std::size_t kCircle = HarmonyShifter::kCircleSamples;
constexpr double kCircleF = static_cast<double>(kCircle);
constexpr std::size_t kWindowSize = 1024;
constexpr std::size_t kHalfWindow = kWindowSize / 2;
constexpr double kPhaseStep = 1.0 / static_cast<double>(kWindowSize);
constexpr double kMinRatio = 0.125;
constexpr double kMaxRatio = 8.0;
constexpr double kNearestDistance = 258.0;   // a head closer to the input than this is placed anew
constexpr double kFarthestDistance = 15360.0;
constexpr std::uint64_t kPlacementBase = 16064;  // target = w + this - e - q: 320 + q + e behind
constexpr float kSilentCorrelation = 1e-8f;

// Room for the phase rows of one search pass at rates up to 192000 Hz (radius 2048, step 8: 513
// candidates, read a whole block of lanes past the last, and one more step); a longer pass is
// scored one candidate at a time.
constexpr std::size_t kSpliceRows = (2 * 2048 / 8 + kSpliceLanes) * 8 + HarmonyShifter::kSegmentSamples + 8;

// reduce beyond one circle either side.
[[gnu::noinline]] double reduce_remainder(double position) noexcept {
  double p = std::fmod(position, kCircleF);
  if (p < 0.0) p += kCircleF;
  return p;
}

// Into [0, circle). Within one circle of it the remainder is the subtraction, exactly. Inlined:
// every sample reduces several positions.
[[gnu::always_inline]] inline double reduce(double position) noexcept {
  if (position >= 0.0 && position < kCircleF) return position;
  if (position >= kCircleF && position < 2.0 * kCircleF) return position - kCircleF;
  return reduce_remainder(position);
}

}  // namespace

const std::array<float, 1024>& harmonizer_window() {
  static const std::array<float, 1024> window = [] {
    std::array<float, 1024> table{};
    constexpr float kPi = 3.1415927f;
    constexpr float kInverseSize = 1.0f / 1024.0f;
    for (std::size_t n = 0; n < table.size(); ++n) {
      const float s = std::sin((static_cast<float>(n) * kPi) * kInverseSize);
      table[n] = s * s;
    }
    return table;
  }();
  return window;
}

// Built for AVX2 as well and chosen at load time where the processor has it; the file is compiled
// with -fno-math-errno and -fno-trapping-math (pitch_correction.cmake), so that a block's scores,
// correctly rounded roots and quotients either way, are taken side by side.
KIVO_AVX2_CLONES void best_splice_offset(std::span<const float> history, std::size_t base, std::int64_t lowest,
                        std::int64_t highest, std::int64_t step, std::span<const float> reference,
                        float reference_energy, std::int64_t& best_offset, float& best_score) noexcept {
  constexpr auto kCircleI = static_cast<std::int64_t>(kCircle);
  constexpr std::size_t kSegment = HarmonyShifter::kSegmentSamples;
  const auto start_of = [&](std::int64_t offset) {
    return static_cast<std::size_t>(((static_cast<std::int64_t>(base) + offset) % kCircleI + kCircleI) % kCircleI);
  };
  const auto take = [&](std::int64_t offset, float cross, float energy) {
    const float root = std::sqrt(reference_energy * energy);
    const float score = root > kSilentCorrelation ? cross / root : 0.0f;
    if (score > best_score) {
      best_score = score;
      best_offset = offset;
    }
  };
  if (lowest > highest) return;
  const auto stride = static_cast<std::size_t>(step);
  const auto count = static_cast<std::size_t>((highest - lowest) / step + 1);
  // Candidates side by side, kSpliceLanes at a time, over phase rows copied from the history; a
  // pass whose starts wrap around the circle, or that the rows cannot hold, goes one at a time.
  const std::size_t first = start_of(lowest);
  const std::size_t span = (count - 1 + kSpliceLanes) * stride + kSegment;
  if (first + (count - 1) * stride < kCircle && first + span <= history.size() && span + stride <= kSpliceRows) {
    std::array<float, kSpliceRows> rows;
    const std::size_t row = (span + stride - 1) / stride;
    for (std::size_t p = 0; p < stride; ++p) {
      // Entries up to `inside` read the history, the rest (past its end) are zero.
      const std::size_t left = first + p < history.size() ? history.size() - first - p : 0;
      const std::size_t inside = std::min(row, (left + stride - 1) / stride);
      const float* source = history.data() + first + p;
      float* entries = rows.data() + p * row;
      for (std::size_t k = 0; k < inside; ++k) entries[k] = source[k * stride];
      std::fill(entries + inside, entries + row, 0.0f);
    }
    for (std::size_t block = 0; block < count; block += kSpliceLanes) {
      const SpliceSums sums = splice_sums(reference.first(kSegment), rows.data() + block, row, stride);
      // take's score of every lane, then its comparisons in lane order.
      std::array<float, kSpliceLanes> scores;
      for (std::size_t lane = 0; lane < kSpliceLanes; ++lane) {
        const float root = std::sqrt(reference_energy * sums.energy[lane]);
        scores[lane] = root > kSilentCorrelation ? sums.cross[lane] / root : 0.0f;
      }
      const std::size_t lanes = std::min(kSpliceLanes, count - block);
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (scores[lane] > best_score) {
          best_score = scores[lane];
          best_offset = lowest + static_cast<std::int64_t>(block + lane) * step;
        }
      }
    }
    return;
  }
  for (std::int64_t offset = lowest; offset <= highest; offset += step) {
    const float* candidate = history.data() + start_of(offset);
    float cross = 0.0f;
    float energy = 0.0f;
    for (std::size_t j = 0; j < kSegment; ++j) {
      cross += reference[j] * candidate[j];
      energy += candidate[j] * candidate[j];
    }
    take(offset, cross, energy);
  }
}

HarmonyShifter::HarmonyShifter(std::uint32_t sample_rate)
    : history_(2 * kCircle, 0.0f), sample_rate_(sample_rate), window_(harmonizer_window()) {}

void HarmonyShifter::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  write_index_ = 0;
  head_a_ = kStartHeadA;
  head_b_ = kStartHeadB;
  phase_ = 0.0;
}

float HarmonyShifter::process_sample(float x, double ratio) noexcept {
  const double r = std::isfinite(ratio) ? std::clamp(ratio, kMinRatio, kMaxRatio) : 1.0;

  history_[write_index_] = x;
  history_[write_index_ + kCircle] = x;
  write_index_ = (write_index_ + 1) % kCircle;

  const auto read = [this](double position) {
    const double p = reduce(position);
    const auto i = static_cast<std::size_t>(p);
    const auto frac = static_cast<float>(p - static_cast<double>(i));
    return history_[i] * (1.0f - frac) + history_[i + 1] * frac;
  };
  const float value_a = read(head_a_);
  const float value_b = read(head_b_);
  const auto m = static_cast<std::size_t>(phase_ * static_cast<double>(kWindowSize));
  const float weight_a = window_[std::min(m, kWindowSize - 1)];
  const float weight_b = window_[(m % kWindowSize) ^ kHalfWindow];

  head_a_ = reduce(head_a_ + r);
  head_b_ = reduce(head_b_ + r);
  const double old_phase = phase_;
  phase_ += kPhaseStep;
  if (phase_ >= 1.0) {
    phase_ -= 1.0;
    head_a_ = place_head(head_b_, r);
  } else if (old_phase < 0.5 && phase_ >= 0.5) {
    head_b_ = place_head(head_a_, r);
  }

  const double w = static_cast<double>(write_index_);
  const double distance_a = reduce(w - head_a_);
  if (distance_a < kNearestDistance || distance_a > kFarthestDistance) head_a_ = place_head(head_b_, r);
  const double distance_b = reduce(w - head_b_);
  if (distance_b < kNearestDistance || distance_b > kFarthestDistance) head_b_ = place_head(head_a_, r);

  return weight_a * value_a + weight_b * value_b;
}

double HarmonyShifter::place_head(double reference, double ratio) const noexcept {
  const std::uint64_t q = (512u * static_cast<std::uint64_t>(sample_rate_) + 47999u) / 48000u;
  const auto e = static_cast<std::uint64_t>(std::ceil(std::max(0.0, (ratio - 1.0) * static_cast<double>(kWindowSize))));
  const auto target = static_cast<double>(write_index_ + kPlacementBase - e - q);
  if (reduce(static_cast<double>(write_index_) - reference) < kNearestDistance) return target;

  const auto reference_start = static_cast<std::size_t>(reduce(reference));
  const std::span<const float> segment(history_.data() + reference_start, kSegmentSamples);
  float energy = 0.0f;
  for (const float sample : segment) energy += sample * sample;

  const auto base = static_cast<std::size_t>(std::fmod(target, kCircleF));
  const auto radius = static_cast<std::int64_t>(q);
  const std::int64_t step = std::max<std::int64_t>(1, sample_rate_ / 24000);
  std::int64_t best = 0;
  float score = std::numeric_limits<float>::lowest();
  best_splice_offset(history_, base, -radius, radius, step, segment, energy, best, score);
  best_splice_offset(history_, base, std::max(-radius, best - step), std::min(radius, best + step), 1, segment,
                     energy, best, score);
  return target + static_cast<double>(best);
}

}  // namespace kivo::dsp
