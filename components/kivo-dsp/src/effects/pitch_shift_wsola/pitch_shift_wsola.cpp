#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"
#include "pitch/splice_similarity.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::WsolaPitchParams> {
  static constexpr std::string_view kName = "WsolaPitchParams";
  static const FieldTable<kivo::dsp::WsolaPitchParams>& fields() {
    using kivo::dsp::WsolaPitchParams;
    static const FieldTable<WsolaPitchParams> table{
        field("semitones", &WsolaPitchParams::semitones, 0.0f),
        field("mix", &WsolaPitchParams::mix, 1.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMaxSemitones = 24.0f;
constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr double kRing = 16384.0;
constexpr std::size_t kSegment = 256;         // samples compared by the similarity search
constexpr double kCycleSamples = 1024.0;      // crossfade cycle of each tap
constexpr double kTapSpacing = 512.0;         // B starts half a cycle after A
constexpr double kMinTapDistance = 258.0;     // closer to the write position, a tap is re-placed
constexpr double kMaxTapDistance = 15360.0;   // farther back, likewise
constexpr std::uint64_t kMinStartup = 2048;

// Search radius in samples: 512 at 48000 Hz, rounded up at other rates.
std::uint64_t search_radius(std::uint32_t rate) noexcept {
  return (static_cast<std::uint64_t>(rate) * 512 + 47999) / 48000;
}

// Coarse search step: 2 at 48000 Hz, 1 below 48000, 4 at 96000.
std::uint64_t search_step(std::uint32_t rate) noexcept {
  return std::max<std::uint64_t>(rate / 24000, 1);
}

double pitch_ratio(float semitones) noexcept { return std::exp2(static_cast<double>(semitones) / 12.0); }

// The taps' distance behind the write position: room for the search radius and the shortest
// splice, plus what a fast tap gains on the writer over one cycle.
double nominal_distance(std::uint64_t radius, double ratio) noexcept {
  const double f = static_cast<double>(radius);
  return std::max(f + 320.0 + std::max(ratio - 1.0, 0.0) * kCycleSamples, f + 1088.0);
}

// wrap beyond one ring length either side.
[[gnu::noinline]] double wrap_remainder(double position) noexcept {
  double wrapped = std::fmod(position, kRing);
  if (wrapped < 0.0) wrapped += kRing;
  return wrapped < kRing ? wrapped : 0.0;
}

// Into [0, ring size). Within one ring length of it the remainder is the subtraction, exactly.
// Inlined: every sample wraps several positions.
[[gnu::always_inline]] inline double wrap(double position) noexcept {
  if (position >= 0.0 && position < kRing) return position;
  if (position >= kRing && position < 2.0 * kRing) return position - kRing;
  return wrap_remainder(position);
}

constexpr std::uint32_t kLargestScratchRate = 192000;
constexpr float kSilentNorm = 1e-8f;

// sin^2(pi j / 1024) for j = 0..1535: the crossfade gains at the cycle phases j / 1024 the taps
// take (exact multiples of 1 / 1024), computed as the gains were computed one by one.
const std::array<double, 1536>& crossfade_gains() {
  static const std::array<double, 1536> table = [] {
    std::array<double, 1536> gains{};
    for (std::size_t j = 0; j < gains.size(); ++j) {
      const double sine = std::sin(std::numbers::pi * (static_cast<double>(j) / kCycleSamples));
      gains[j] = sine * sine;
    }
    return gains;
  }();
  return table;
}

}  // namespace

WsolaPitch::WsolaPitch()
    : ring_(kRingSize, 0.0f),
      dry_line_(kDryDelay, 0.0f),
      reference_segment_(kSegment, 0.0f),
      candidate_segment_(kSegment, 0.0f),
      region_(2 * search_radius(kLargestScratchRate) + kSegment + (kSpliceLanes + 1) * search_step(kLargestScratchRate),
              0.0f),
      scores_(2 * search_radius(kLargestScratchRate) + 1, 0.0f) {
  reset();
}

std::uint64_t WsolaPitch::startup_length() const noexcept {
  const std::uint64_t radius = search_radius(sample_rate_);
  const double distance = nominal_distance(radius, pitch_ratio(params_.semitones));
  return std::max(static_cast<std::uint64_t>(std::ceil(distance)) + radius + 2, kMinStartup);
}

// Inlined into the taps' reads and the segment reads, its only callers.
[[gnu::always_inline]] inline float WsolaPitch::read(double position) const noexcept {
  const double p = wrap(position);
  const auto i = static_cast<std::size_t>(p);
  const double phi = p - static_cast<double>(i);
  return static_cast<float>((1.0 - phi) * ring_[i] + phi * ring_[(i + 1) % kRingSize]);
}

float WsolaPitch::read_segment(double position, std::span<float> out) const noexcept {
  const double start = wrap(position);
  const auto first = static_cast<std::size_t>(start);
  const bool is_fractional = start - static_cast<double>(first) >= 1e-6;
  float energy = 0.0f;
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = is_fractional ? read(start + static_cast<double>(n)) : ring_[(first + n) % kRingSize];
    energy += out[n] * out[n];
  }
  return energy;
}

double WsolaPitch::replaced_position(double reference, double nominal_distance, std::uint64_t radius,
                                     std::uint64_t step) noexcept {
  const double write = static_cast<double>(write_);
  const double nominal = write + kRing - nominal_distance;
  if (wrap(write - reference) < kMinTapDistance) return nominal;

  const float reference_energy = read_segment(reference, reference_segment_);
  const auto score = [&](std::int64_t offset) {
    const float candidate_energy =
        read_segment(nominal + static_cast<double>(offset), candidate_segment_);
    float cross = 0.0f;
    for (std::size_t n = 0; n < kSegment; ++n) cross += reference_segment_[n] * candidate_segment_[n];
    const float norm = std::sqrt(reference_energy * candidate_energy);
    return norm > kSilentNorm ? cross / norm : 0.0f;
  };

  const auto f = static_cast<std::int64_t>(radius);
  const auto s = static_cast<std::int64_t>(step);
  float best_score = std::numeric_limits<float>::lowest();
  std::int64_t best = 0;
  const auto take = [&](std::int64_t offset, float candidate) {
    if (candidate > best_score) {
      best_score = candidate;
      best = offset;
    }
  };
  // One pass over lowest, lowest + pass_step, ... up to highest, in that order.
  const auto search = [&](std::int64_t lowest, std::int64_t highest, std::int64_t pass_step) {
    if (lowest > highest) return;
    const auto count = static_cast<std::size_t>((highest - lowest) / pass_step + 1);
    if (score_whole_candidates(nominal, lowest, count, pass_step, reference_energy, scores_)) {
      for (std::size_t i = 0; i < count; ++i) take(lowest + static_cast<std::int64_t>(i) * pass_step, scores_[i]);
      return;
    }
    for (std::int64_t offset = lowest; offset <= highest; offset += pass_step) take(offset, score(offset));
  };
  search(-f, f, s);
  search(std::max(best - s + 1, -f), std::min(best + s - 1, f), 1);
  return nominal + static_cast<double>(best);
}

bool WsolaPitch::score_whole_candidates(double nominal, std::int64_t lowest, std::size_t count, std::int64_t step,
                                        float reference_energy, std::span<float> scores) noexcept {
  const auto stride = static_cast<std::size_t>(step);
  // Whole blocks of lanes read up to kSpliceLanes - 1 candidates past the last.
  const std::size_t span = (count - 1) * stride + kSegment + kSpliceLanes * stride;
  if (count == 0 || count > scores.size() || span + stride > region_.size()) return false;
  const auto first = static_cast<std::size_t>(wrap(nominal + static_cast<double>(lowest)));
  for (std::size_t i = 0; i < count; ++i) {
    const double start = wrap(nominal + static_cast<double>(lowest + static_cast<std::int64_t>(i) * step));
    const auto whole = static_cast<std::size_t>(start);
    if (start - static_cast<double>(whole) >= 1e-6 || whole != (first + i * stride) % kRingSize) return false;
  }
  // The region split by phase: row p holds samples p, p + step, p + 2 step, ... of it, so that
  // sample n of candidate i, region sample i step + n, is entry i + n / step of row n % step, and
  // neighbouring candidates lie side by side.
  const std::size_t row = (span + stride - 1) / stride;
  for (std::size_t p = 0; p < stride; ++p) {
    float* entries = region_.data() + p * row;
    for (std::size_t k = 0; k < row; ++k) entries[k] = ring_[(first + k * stride + p) % kRingSize];
  }

  for (std::size_t block = 0; block < count; block += kSpliceLanes) {
    const SpliceSums sums = splice_sums(reference_segment_, region_.data() + block, row, stride);
    // Every lane's score side by side (this file is compiled so that the roots and quotients
    // vectorise, correctly rounded either way), then the block's candidates kept.
    std::array<float, kSpliceLanes> lane_scores;
    for (std::size_t lane = 0; lane < kSpliceLanes; ++lane) {
      const float norm = std::sqrt(reference_energy * sums.energy[lane]);
      lane_scores[lane] = norm > kSilentNorm ? sums.cross[lane] / norm : 0.0f;
    }
    const std::size_t lanes = std::min(kSpliceLanes, count - block);
    std::copy_n(lane_scores.begin(), lanes, scores.begin() + static_cast<std::ptrdiff_t>(block));
  }
  return true;
}

void WsolaPitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    reset();
  }
  if (samples.empty()) return;
  const double ratio = pitch_ratio(params_.semitones);
  const std::uint64_t radius = search_radius(sample_rate_);
  const std::uint64_t step = search_step(sample_rate_);
  const double distance = nominal_distance(radius, ratio);
  const double mix = std::clamp(params_.mix, 0.0f, 1.0f);
  glide_.retarget(params_.semitones, std::fabs(params_.semitones) >= kMinShiftSemitones,
                  static_cast<float>(sample_rate_));
  const std::array<double, 1536>& gains = crossfade_gains();
  const auto is_misplaced = [this](double tap) {
    const double behind = wrap(static_cast<double>(write_) - tap);
    return behind < kMinTapDistance || behind > kMaxTapDistance;
  };

  for (float& sample : samples) {
    const float x = sample;
    ring_[write_] = x;
    write_ = (write_ + 1) % kRingSize;

    bool is_warming_up = false;
    if (warmup_remaining_ > 0) {
      is_warming_up = true;
      if (--warmup_remaining_ == 0) {
        tap_a_ = wrap(static_cast<double>(write_) + kRing - distance);
        tap_b_ = wrap(tap_a_ + kTapSpacing);
        cycle_phase_ = 0.0;
      }
    }

    double wet = 0.0;
    if (!is_warming_up) {
      const double a = read(tap_a_);
      const double b = read(tap_b_);
      const auto step_index = static_cast<std::size_t>(cycle_phase_ * kCycleSamples);
      wet = gains[step_index] * a + gains[step_index + 512] * b;  // the gains sum to 1

      tap_a_ = wrap(tap_a_ + ratio);
      tap_b_ = wrap(tap_b_ + ratio);

      // Each tap is re-placed where its gain is zero: A at the cycle's end, B at its middle.
      double next_phase = cycle_phase_ + 1.0 / kCycleSamples;
      if (next_phase >= 1.0) {
        next_phase -= 1.0;
        tap_a_ = wrap(replaced_position(tap_b_, distance, radius, step));
      } else if (cycle_phase_ < 0.5 && next_phase >= 0.5) {
        tap_b_ = wrap(replaced_position(tap_a_, distance, radius, step));
      }
      cycle_phase_ = next_phase;

      if (is_misplaced(tap_a_)) tap_a_ = wrap(replaced_position(tap_b_, distance, radius, step));
      if (is_misplaced(tap_b_)) tap_b_ = wrap(replaced_position(tap_a_, distance, radius, step));
    }

    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % kDryDelay;

    glide_.advance();
    if (is_warming_up) {
      sample = dry;
    } else {
      sample = static_cast<float>(
          glide_.mix(wet * mix + static_cast<double>(dry) * (1.0 - mix), static_cast<double>(dry)));
    }
  }
}

base::json::Value WsolaPitch::params() const { return write_params(params_); }

base::Result<void> WsolaPitch::set_params(base::json::Value value) {
  auto read = read_params<WsolaPitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!(std::fabs(read->semitones) <= kMaxSemitones && read->mix >= 0.0f && read->mix <= 1.0f)) {
    return base::fail("Invalid WSOLA pitch or mix");
  }
  params_ = *read;
  // Before the first sample the warm-up still has to cover the new tap distance.
  if (write_ == 0 && warmup_remaining_ != 0) warmup_remaining_ = startup_length();
  return {};
}

bool WsolaPitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const WsolaPitch*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  // Before the first sample the warm-up still has to cover the new tap distance.
  if (write_ == 0 && warmup_remaining_ != 0) warmup_remaining_ = startup_length();
  return true;
}

void WsolaPitch::reset() noexcept {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  write_ = 0;
  tap_a_ = 0.0;
  tap_b_ = kTapSpacing;
  cycle_phase_ = 0.0;
  warmup_remaining_ = startup_length();
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  dry_index_ = 0;
  glide_.land();
}

}  // namespace kivo::dsp
