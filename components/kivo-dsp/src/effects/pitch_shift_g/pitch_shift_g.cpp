/*
 * Shifts pitch by reading a ring buffer of recent input with two overlapping grains, half a life
 * apart, whose delays shrink or grow so that they read faster or slower than the writer. Each
 * block derives its targets from the settings; a grain takes them over only when its life
 * restarts, where its weight is near zero, and is then aligned to the other grain by correlation.
 * The dry voice is read from the same buffer at the base delay, so it stays in step with the
 * grains. A new sample rate resizes and clears the buffer and restarts everything.
 */
#include "effects/pitch_shift_g/pitch_shift_g.h"

#include <algorithm>
#include <cmath>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::GranularPitchParams> {
  static constexpr std::string_view kName = "GranularPitchParams";
  static const FieldTable<kivo::dsp::GranularPitchParams>& fields() {
    using kivo::dsp::GranularPitchParams;
    static const FieldTable<GranularPitchParams> table{
        field("semitones", &GranularPitchParams::semitones),
        field("grain_ms", &GranularPitchParams::grain_ms, 100.0f),
        field("crossfade_ms", &GranularPitchParams::crossfade_ms, 50.0f),
        field("mix", &GranularPitchParams::mix, 1.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMaxSemitones = 24.0f;
constexpr float kMinGrainMs = 10.0f;
constexpr float kMaxGrainMs = 200.0f;
constexpr float kMaxCrossfadeMs = 200.0f;
constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr float kMinFade = 0.05f;            // of a grain's life, each side
constexpr float kMaxFade = 0.49f;
constexpr float kMinAlignmentScore = 0.3f;
// The most the dry voice's delay moves toward a changed base delay, in samples per sample: its
// pitch bends by at most a sixteenth (about one semitone) while it moves.
constexpr float kDryDelaySlew = 1.0f / 16.0f;

// The buffer holds 0.7 s plus 4 samples: room for the longest grain delays (200 ms grains two
// octaves up reach 0.6 s).
std::size_t buffer_length(float rate) noexcept {
  // At 48000 this gives 33604 samples.
  return static_cast<std::size_t>(rate) * 7 / 10 + 4;
}

float pitch_factor(float semitones) noexcept { return std::exp2(semitones / 12.0f); }

float grain_length(float grain_ms, float rate) noexcept {
  // The floor of one sample keeps the phase step in process at 1 or less.
  return std::max(static_cast<float>(static_cast<double>(grain_ms) / 1000.0 * rate), 1.0f);
}

}  // namespace

GranularPitch::GranularPitch() {
  // Reserving for the highest rate lets configure, which process calls on a rate change, resize
  // the buffer without allocating at rates up to that one.
  buffer_.reserve(buffer_length(static_cast<float>(kMaxSampleRate)));
  configure();
}

void GranularPitch::configure() {
  buffer_.assign(buffer_length(sample_rate_), 0.0f);
  reset();
}

float GranularPitch::base_delay(float semitones) const noexcept {
  const double rate = sample_rate_;
  const double grain_ms = params_.grain_ms;
  const double speed_gap = std::fabs(1.0 - static_cast<double>(pitch_factor(semitones)));
  // A grain must fit behind the writer at the start of its life, plus 3 ms for the alignment.
  return static_cast<float>(
      std::max(0.001 * grain_ms * rate, 0.003 * rate + speed_gap * 0.0005 * grain_ms * rate + 3.0));
}

std::uint64_t GranularPitch::latency_samples() const noexcept {
  return static_cast<std::uint64_t>(std::lround(base_delay(params_.semitones)));
}

// Reads between samples by linear interpolation: newest 10 and delay 2.25 give position 7.75, a
// quarter of sample 7 plus three quarters of sample 8. A delay beyond the buffer is clamped to its
// length less 2, so the read never crosses the write point.
float GranularPitch::read_behind(float newest, float delay) const noexcept {
  const auto length = static_cast<float>(buffer_.size());
  float position = std::fmod(newest - std::clamp(delay, 0.0f, length - 2.0f), length);
  if (position < 0.0f) position += length;
  auto i = static_cast<std::size_t>(position);
  if (i >= buffer_.size()) i = 0;  // a tiny negative wrapped onto the length
  const float phi = position - std::floor(position);
  return (1.0f - phi) * buffer_[i] + phi * buffer_[(i + 1) % buffer_.size()];
}

// Finds the shift of up to 3 ms either way that makes the new grain's waveform best match the
// other's, by normalised correlation over 1.5 ms. Without it the crossfade could join opposite
// phases and dip. At 48000 it tests 145 offsets with 36 sample pairs each, a burst of work that
// falls on the one sample where a grain starts.
float GranularPitch::alignment(float newest, float delay, float other_delay) const noexcept {
  const auto rate = static_cast<std::int64_t>(sample_rate_);
  const std::int64_t radius = (3 * rate + 999) / 1000;    // ceil(3 ms)
  const std::int64_t length = (15 * rate + 9999) / 10000;  // ceil(1.5 ms)
  const std::int64_t step = std::max<std::int64_t>((rate + 23999) / 24000, 1);
  float best_score = 0.0f;
  float best_offset = 0.0f;
  for (std::int64_t k = -radius; k <= radius; k += step) {
    float cross = 0.0f;
    float energy_new = 0.0f;
    float energy_other = 0.0f;
    for (std::int64_t j = 0; j < length; j += step) {
      const float a = read_behind(newest, delay + static_cast<float>(k + j));
      const float b = read_behind(newest, other_delay + static_cast<float>(j));
      cross += a * b;
      energy_new += a * a;
      energy_other += b * b;
    }
    const float norm = std::sqrt(energy_new * energy_other);
    // Near silence scores 0, so the offset stays 0 and no division by a vanishing norm occurs.
    const float score = norm > 1e-8f ? cross / norm : 0.0f;
    if (score > best_score) {
      best_score = score;
      best_offset = static_cast<float>(k);
    }
  }
  return best_score > kMinAlignmentScore ? best_offset : 0.0f;
}

void GranularPitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const auto rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    configure();
  }
  const float factor = pitch_factor(params_.semitones);
  const float grain = grain_length(params_.grain_ms, sample_rate_);
  const float phase_step = 1.0f / grain;
  // The fade is a share of the grain's life. The upper limit stays under one half so that one
  // grain has full weight while the other restarts: 50 ms of a 100 ms grain gives 0.5, cut to
  // 0.49.
  const float fade = std::clamp(params_.crossfade_ms / params_.grain_ms, kMinFade, kMaxFade);
  const float mix = std::clamp(params_.mix, 0.0f, 1.0f);
  const auto length = static_cast<float>(buffer_.size());
  if (samples.empty()) return;
  glide_.retarget(params_.semitones, std::fabs(params_.semitones) >= kMinShiftSemitones, sample_rate_);
  // Over a grain's life its delay falls by grain x (f - 1), so it reads at speed f. A grain keeps
  // the speed and base delay it started with, so a changed shift moves no delay at once.
  const float sweep = grain * (1.0f - factor);
  const float base = base_delay(params_.semitones);
  const float dry_target = std::clamp(base, 0.0f, length - 2.0f);
  // The first block after a reset starts at the targets directly. Grain b begins in mid-life and
  // would otherwise run half a life on stale values.
  if (!are_grains_set_) {
    sweep_a_ = sweep;
    sweep_b_ = sweep;
    base_a_ = base;
    base_b_ = base;
    dry_delay_ = dry_target;
    are_grains_set_ = true;
  }
  const auto weight = [fade](float phase) {
    if (phase < fade) return std::sqrt(phase / fade);
    if (phase > 1.0f - fade) return std::sqrt((1.0f - phase) / fade);
    return 1.0f;
  };

  for (float& sample : samples) {
    buffer_[write_] = sample;
    const float newest = static_cast<float>(write_);
    write_ = (write_ + 1) % buffer_.size();

    glide_.advance();
    // A move from 4800 to 7347 samples takes 40752 samples, about 0.85 s at 48000.
    if (dry_delay_ != dry_target) {
      dry_delay_ = dry_delay_ < dry_target ? std::min(dry_delay_ + kDryDelaySlew, dry_target)
                                           : std::max(dry_delay_ - kDryDelaySlew, dry_target);
    }
    // True on the first sample of a life only, since the phase advances by phase_step.
    if (phase_a_ < phase_step) {
      sweep_a_ = sweep;
      base_a_ = base;
    }
    if (phase_b_ < phase_step) {
      sweep_b_ = sweep;
      base_b_ = base;
    }
    // One octave up with a 4800-sample grain has a sweep of -4800: around a base of 4800 the delay
    // falls from 7200 to 2400, so the grain reads two samples per sample written.
    float delay_a = (phase_a_ - 0.5f) * sweep_a_ + base_a_;
    float delay_b = (phase_b_ - 0.5f) * sweep_b_ + base_b_;
    // Each grain is aligned to where the other really reads, so the other's offset must be
    // included: b's is added here, a's is already in delay_a below.
    if (phase_a_ < phase_step) offset_a_ = alignment(newest, delay_a, delay_b + offset_b_);
    delay_a += offset_a_;
    if (phase_b_ < phase_step) offset_b_ = alignment(newest, delay_b, delay_a);
    delay_b += offset_b_;

    const float weight_a = weight(phase_a_);
    const float weight_b = weight(phase_b_);
    const float a = read_behind(newest, delay_a);
    const float b = read_behind(newest, delay_b);
    phase_a_ = std::fmod(phase_a_ + phase_step, 1.0f);
    phase_b_ = std::fmod(phase_b_ + phase_step, 1.0f);

    const float dry = read_behind(newest, dry_delay_);
    // Dividing by the summed weights keeps the level steady where both grains sound, as the
    // square-root fades do not add up to 1.
    const float grains = (a * weight_a + b * weight_b) / std::max(weight_a + weight_b, 1e-6f);
    sample = glide_.mix(dry * (1.0f - mix) + mix * grains, dry);
  }
}

base::json::Value GranularPitch::params() const { return write_params(params_); }

base::Result<void> GranularPitch::set_params(base::json::Value value) {
  auto read = read_params<GranularPitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  const GranularPitchParams& p = *read;
  // Written as a negated conjunction so that a NaN in any field fails too. The minimum grain
  // length also keeps the fade division in process away from zero.
  if (!(std::fabs(p.semitones) <= kMaxSemitones && p.grain_ms >= kMinGrainMs && p.grain_ms <= kMaxGrainMs &&
        p.crossfade_ms >= 0.0f && p.crossfade_ms <= kMaxCrossfadeMs && p.mix >= 0.0f && p.mix <= 1.0f)) {
    return base::fail("Invalid granular pitch, grain duration, crossfade or mix");
  }
  params_ = p;
  return {};
}

bool GranularPitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const GranularPitch*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void GranularPitch::reset() noexcept {
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  write_ = 0;
  phase_a_ = 0.0f;
  // Half a life apart, and both phases advance by the same step, so one grain is in mid-life when
  // the other restarts.
  phase_b_ = 0.5f;
  offset_a_ = 0.0f;
  offset_b_ = 0.0f;
  // Makes the next block set the sweeps, base delays and dry delay, which are not cleared here.
  are_grains_set_ = false;
  glide_.land();
}

}  // namespace kivo::dsp
