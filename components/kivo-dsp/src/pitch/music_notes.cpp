/*
 * Converts frequencies to notes, fits notes to a scale in a key, and estimates the key from the
 * notes heard. The note helpers are stateless and work on a twelve-entry mask counted from the
 * key. The estimator gathers observed notes in a fading histogram, then scores that histogram
 * against the same kind of mask for each tonic. It remembers its last answer, so an estimate
 * depends on earlier ones until the state is cleared.
 */
#include "kivo-dsp/music_notes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::dsp {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(std::clamp(value, kInt32Min, kInt32Max));
}

// The remainder takes the sign of the dividend, so notes below the key need the added 12: note 59
// in key 60 gives -1, which becomes index 11.
bool in_mask(const ScaleMask& mask, std::int64_t note, std::int32_t key) noexcept {
  const std::int64_t remainder = (note - key) % 12;
  return mask[static_cast<std::size_t>(remainder < 0 ? remainder + 12 : remainder)];
}

}  // namespace

std::int32_t round_to_int32(float value) noexcept {
  if (std::isnan(value)) return 0;
  // Double holds both int32 limits exactly, which float does not. The limits are tested before the
  // cast because converting an out-of-range value is undefined.
  const double rounded = std::round(static_cast<double>(value));
  if (rounded <= static_cast<double>(kInt32Min)) return static_cast<std::int32_t>(kInt32Min);
  if (rounded >= static_cast<double>(kInt32Max)) return static_cast<std::int32_t>(kInt32Max);
  return static_cast<std::int32_t>(rounded);
}

float hz_to_note(float hz) noexcept {
  // std::max returns its first argument for NaN; NaN in stays NaN out.
  return 12.0f * std::log2(std::max(hz, 0.001f) / 440.0f) + 69.0f;
}

int pitch_class(std::int32_t note, std::int32_t key) noexcept {
  const std::int64_t remainder = (static_cast<std::int64_t>(note) - key) % 12;
  return static_cast<int>(remainder < 0 ? remainder + 12 : remainder);
}

Scale scale_from_float(float value) noexcept {
  // NaN and negative values select the first scale, values past the end the last one.
  const std::int32_t rounded = std::max(round_to_int32(value), 0);
  return static_cast<Scale>(std::min<std::int32_t>(rounded, static_cast<std::int32_t>(kScaleCount) - 1));
}

ScaleMask scale_mask(Scale scale) noexcept {
  ScaleMask mask{};
  for (int pitch = 0; pitch < 12; ++pitch) mask[static_cast<std::size_t>(pitch)] = scale_contains(scale, pitch);
  return mask;
}

// The 13 candidates around the rounded note span a whole octave, so each scale offers at least
// one. With key 0 and major, 61.0 lies equally far from 60 and 62 and returns 60. For NaN no
// distance compares as smaller and the result stays 0.
float nearest_scale_note(float x, std::int32_t key, Scale scale) noexcept {
  const ScaleMask mask = scale_mask(scale);
  const std::int64_t rounded = round_to_int32(x);
  float best = static_cast<float>(rounded);
  float best_distance = std::numeric_limits<float>::max();
  // Upward search with a strict comparison: the lower of two equally near notes wins.
  for (std::int64_t offset = -6; offset <= 6; ++offset) {
    const std::int64_t note = rounded + offset;
    const float distance = std::fabs(static_cast<float>(note) - x);
    if (in_mask(mask, note, key) && distance < best_distance) {
      best = static_cast<float>(note);
      best_distance = distance;
    }
  }
  return best;
}

std::int32_t transpose_by_degrees(std::int32_t note, std::int32_t degrees, std::int32_t key,
                                  const ScaleMask& mask) noexcept {
  // An empty mask has no degrees to count, so the move is made in semitones; this also keeps the
  // division by the member count below away from zero.
  if (std::none_of(mask.begin(), mask.end(), [](bool member) { return member; })) {
    return saturate(static_cast<std::int64_t>(note) + degrees);
  }
  std::int64_t moved = note;
  // A note outside the scale first drops to the next scale note below, so counting starts from a
  // member.
  for (int step = 0; step < 12 && !in_mask(mask, moved, key); ++step) --moved;
  if (degrees == 0 || degrees == std::numeric_limits<std::int32_t>::min()) return saturate(moved);
  const std::int64_t direction = degrees > 0 ? 1 : -1;
  std::int64_t count = degrees > 0 ? degrees : -static_cast<std::int64_t>(degrees);
  // From a scale note, as many degrees as the scale has members move exactly one octave: whole
  // octaves are taken at once so a huge count costs no more than a small one.
  const auto members = static_cast<std::int64_t>(std::count(mask.begin(), mask.end(), true));
  // In major with key 0, note 60 moved by 9 degrees takes 9 / 7 = 1 octave to 72, then the
  // remaining 2 degrees to 74 and 76.
  moved += direction * 12 * (count / members);
  count %= members;
  for (std::int64_t degree = 0; degree < count; ++degree) {
    moved += direction;
    for (int step = 0; step < 12 && !in_mask(mask, moved, key); ++step) moved += direction;
  }
  return saturate(moved);
}

// Each bin fades before the new weight is added, so recent notes count for more. A note of zero
// weight still fades the bins and counts as an observation.
void KeyEstimator::observe(float note, float weight) noexcept {
  for (float& bin : histogram_) bin *= kDecay;
  // NaN weighs nothing.
  const float clamped = weight > 0.0f ? std::min(weight, 1.0f) : 0.0f;
  histogram_[static_cast<std::size_t>(pitch_class(round_to_int32(note), 0))] += clamped;
  if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
}

float KeyEstimator::score(std::int32_t tonic, const ScaleMask& mask) const noexcept {
  float total = 0.0f;
  for (std::size_t pitch = 0; pitch < 12; ++pitch) {
    if (!mask[pitch]) continue;
    // The tonic and the fifth weigh more than other members, which separates keys that share the
    // same notes.
    const float weight = pitch == 0 ? 1.6f : pitch == 7 ? 1.25f : 1.0f;
    total += histogram_[(static_cast<std::size_t>(tonic) + pitch) % 12] * weight;
  }
  return total;
}

std::optional<std::int32_t> KeyEstimator::estimate(Scale scale) noexcept {
  if (count_ < kMinimumObservations) return std::nullopt;
  const ScaleMask mask = scale_mask(scale);
  std::int32_t best = 0;
  float best_score = score(0, mask);
  for (std::int32_t tonic = 1; tonic < 12; ++tonic) {
    const float candidate = score(tonic, mask);
    if (candidate > best_score) {
      best = tonic;
      best_score = candidate;
    }
  }
  // A chosen key stays until a rival scores over 8 % more, so near ties do not flip the answer:
  // against a score of 10, the rival needs more than 10.8. The first estimate takes the best tonic
  // directly.
  if (!chosen_ || best_score > 1.08f * score(chosen_key_, mask)) chosen_key_ = best;
  chosen_ = true;
  return chosen_key_;
}

void KeyEstimator::clear() noexcept {
  histogram_.fill(0.0f);
  count_ = 0;
  chosen_ = false;
  chosen_key_ = 0;
}

}  // namespace kivo::dsp
