/*
 * Loops a captured stretch of recent input in place of the live signal. In `process` a sample may
 * first trigger a capture, is then recorded, and is replaced only while a grain is held. The grain
 * is copied out of the ring, so recording that goes on underneath cannot alter what loops.
 * `read_grain` supplies the loop's values, and `draw_turn` runs when the read position leaves the
 * loop, so its wobbles hold for a whole pass. New parameters leave the playback state alone;
 * `reset`, which a new sample rate also triggers, clears it.
 */
#include "effects/granular/granular.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::GranularParams> {
  static constexpr std::string_view kName = "GranularParams";
  static const FieldTable<kivo::dsp::GranularParams>& fields() {
    using kivo::dsp::GranularParams;
    // Fallbacks for left-out keys come from the struct's own initialisers, so the two cannot drift
    // apart. This must stand before the table, which reads it.
    static const GranularParams defaults;
    static const FieldTable<GranularParams> table{
        field("grain_ms", &GranularParams::grain_ms),
        field("freeze", &GranularParams::freeze),
        field("crossfade", &GranularParams::crossfade),
        field("stutter_rate", &GranularParams::stutter_rate),
        field("reverse", &GranularParams::reverse, defaults.reverse),
        field("pitch_ratio", &GranularParams::pitch_ratio, defaults.pitch_ratio),
        field("scatter", &GranularParams::scatter, defaults.scatter),
        field("mix", &GranularParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kRecordThreshold = 1e-7f;
constexpr std::size_t kMinGrainSamples = 64;    // used for any grain below 65 samples
constexpr float kJumpShare = 0.3f;              // of the grain, at scatter 1
constexpr float kWobbleShare = 0.5f;            // of scatter

// x mod m in [0, m) for a finite m > 0 (a floating remainder, plus m when negative).
float wrap(float x, float m) noexcept {
  float r = std::fmod(x, m);
  if (r < 0.0f) r += m;
  return r;
}

}  // namespace

Granular::Granular() : ring_(kRingSamples, 0.0f), grain_(kRingSamples, 0.0f) {}

float Granular::read_grain(float position) const noexcept {
  // The modulo needs a non-zero `grain_length_`, which starts at 4800 and is set to at least 64.
  // Position 12.25 gives 0.75 of sample 12 plus 0.25 of sample 13.
  const std::size_t j = static_cast<std::size_t>(count_from_float(std::floor(position))) % grain_length_;
  const std::size_t next = j + 1 == grain_length_ ? 0 : j + 1;
  const float fraction = position - std::trunc(position);
  return (1.0f - fraction) * grain_[j] + fraction * grain_[next];
}

void Granular::draw_turn(float scatter) noexcept {
  if (scatter > 0.0f) {
    const float u1 = random_.next_unit();
    const float u2 = random_.next_unit();
    const float u3 = random_.next_unit();
    // A draw of 0.75 at scatter 1 gives a wobble of (1.5 - 1) x 0.5 = 0.25; for a grain of 4800
    // samples the same draw gives a jump of 0.75 x 4800 x 0.3 = 1080.
    pitch_wobble_ = (2.0f * u1 - 1.0f) * scatter * kWobbleShare;
    level_wobble_ = (2.0f * u2 - 1.0f) * scatter * kWobbleShare;
    jump_ = static_cast<std::size_t>(
        count_from_float(u3 * scatter * static_cast<float>(grain_length_) * kJumpShare));
  } else {
    pitch_wobble_ = 0.0f;
    level_wobble_ = 0.0f;
    jump_ = 0;
  }
}

void Granular::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  // Audio recorded at another rate would loop at the wrong pitch, so a new rate empties the ring
  // and drops the held grain.
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }

  const std::size_t grain_samples = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(kRingSamples, count_from_float(params_.grain_ms / 1000.0f * rate))),
      kMinGrainSamples, kRingSamples);
  const float crossfade = std::clamp(params_.crossfade, 0.01f, 0.5f);
  const float scatter = std::clamp(params_.scatter, 0.0f, 1.0f);
  const float pitch_ratio = std::clamp(params_.pitch_ratio, 0.25f, 4.0f);
  const float stutter_step = params_.stutter_rate / rate;
  const float mix = params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    // Runs before the current sample is recorded, so the grain ends with the previous one.
    // `is_frozen_` blocks a second capture, hence a new grain_ms takes effect only at the next
    // freeze. With too little recorded, the input keeps passing through.
    if (params_.freeze && !is_frozen_ && recorded_ >= grain_samples) {
      grain_length_ = grain_samples;
      // Adding the ring size first keeps the unsigned difference from wrapping: write position
      // 1000 and a grain of 4800 start at 92200.
      const std::size_t start = (write_ + kRingSamples - grain_samples) % kRingSamples;
      for (std::size_t k = 0; k < grain_samples; ++k) grain_[k] = ring_[(start + k) % kRingSamples];
      read_position_ = 0.0f;
      is_frozen_ = true;
    }

    ring_[write_] = x;
    write_ = (write_ + 1) % kRingSamples;
    if ((recorded_ > 0 || std::fabs(x) > kRecordThreshold) && recorded_ < kRingSamples) ++recorded_;

    // Tested after recording, so the ring stays current in either state. The `continue` below
    // leaves the live sample as it is, without mix or gate.
    if (!params_.freeze) is_frozen_ = false;
    if (!is_frozen_) continue;

    float gate = 1.0f;
    if (params_.stutter_rate > 0.0f) {
      stutter_phase_ = std::fmod(stutter_phase_ + stutter_step, 1.0f);
      gate = stutter_phase_ < 0.5f ? 1.0f : 0.0f;
    }

    const float length = static_cast<float>(grain_length_);
    // At least 1, since the crossfade divides by it. Length 4800 and crossfade 0.1 give fade 480
    // and loop 4320.
    const float fade = std::max(1.0f, std::trunc(crossfade * length));
    const float loop = length - fade;
    const float n = wrap(read_position_, loop);
    read_position_ = n;

    float value = read_grain(n + fade);
    // With those numbers the blend starts at n = 3840, and at n = 4320 it has reached sample 480
    // of the grain, which is just where n = 0 starts reading.
    if (n >= length - 2.0f * fade) {
      const float v = n - (length - 2.0f * fade);
      const float a = v / fade;
      value = a * read_grain(v) + (1.0f - a) * value;
    }

    // Clamped again because the wobble can push the product out of range: ratio 4 with wobble 0.5
    // would give 6.
    float step = std::clamp((1.0f + pitch_wobble_) * pitch_ratio, 0.25f, 4.0f);
    if (params_.reverse) step = -step;
    read_position_ = n + step;
    if (read_position_ >= loop) {
      draw_turn(scatter);
      // The overshoot is carried into the next pass to keep the speed even. With loop 4320,
      // position 4320.5 and jump 1000 go to 1000.5; in reverse, -0.5 goes to 3319.5.
      read_position_ = wrap(read_position_ - loop + static_cast<float>(jump_), loop);
    } else if (read_position_ < 0.0f) {
      draw_turn(scatter);
      read_position_ = wrap(read_position_ - static_cast<float>(jump_), loop);
    }

    sample = gate * value * (1.0f + level_wobble_) * mix + x * (1.0f - mix);
  }
}

base::json::Value Granular::params() const { return write_params(params_); }

base::Result<void> Granular::set_params(base::json::Value value) {
  auto read = read_params<GranularParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only after a successful read, so a rejected document leaves the old settings in force.
  params_ = *read;
  return {};
}

bool Granular::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<GranularParams>);
  const auto* other = dynamic_cast<const Granular*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// `grain_length_` may keep its old value, because clearing `is_frozen_` forces a capture that sets
// it before the grain is read again. Reseeding makes the draws after a reset repeat.
void Granular::reset() noexcept {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  std::fill(grain_.begin(), grain_.end(), 0.0f);
  write_ = 0;
  recorded_ = 0;
  is_frozen_ = false;
  read_position_ = 0.0f;
  stutter_phase_ = 0.0f;
  pitch_wobble_ = 0.0f;
  level_wobble_ = 0.0f;
  jump_ = 0;
  random_.reseed(kSeed);
}

}  // namespace kivo::dsp
