/*
 * Sweeps a band-pass filter over the audio in place and mixes the result with the dry signal.
 * Either an LFO phase or the tracked input level yields a sweep position u from 0 to 1, which is
 * mapped linearly onto the frequency range before the section is designed for that one sample. The
 * phase, the level and the filter history live in the object, so the sweep runs on smoothly across
 * block borders. Settings travel as JSON through the field table below.
 */
#include "effects/wah_wah/wah_wah.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::WahWahParams> {
  static constexpr std::string_view kName = "WahWahParams";
  static const FieldTable<kivo::dsp::WahWahParams>& fields() {
    using kivo::dsp::WahWahParams;
    static const FieldTable<WahWahParams> table{
        field("freq_min", &WahWahParams::freq_min),
        field("freq_max", &WahWahParams::freq_max),
        field("resonance", &WahWahParams::resonance),
        field("sensitivity", &WahWahParams::sensitivity),
        field("lfo_rate", &WahWahParams::lfo_rate, 0.0f),
        field("mix", &WahWahParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kAttackSeconds = 0.01f;
constexpr float kReleaseSeconds = 0.1f;
constexpr float kMinLfoRateHz = 0.01f;  // at or below: envelope mode
constexpr float kEnvelopeSweepScale = 10.0f;
constexpr float kMinFrequencyHz = 20.0f;
constexpr float kMaxFrequencyPerRate = 0.45f;
constexpr float kMinQ = 0.1f;
constexpr float kMaxQ = 30.0f;

}  // namespace

void WahWah::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  // Both factors are the share of the old envelope kept per sample: at 48000 Hz the attack keeps
  // exp(-1/480), about 0.9979, and the release exp(-1/4800), about 0.9998.
  const float attack = std::exp(-1.0f / (kAttackSeconds * rate));
  const float release = std::exp(-1.0f / (kReleaseSeconds * rate));
  if (samples.empty()) return;
  const float max_frequency = kMaxFrequencyPerRate * rate;
  const float q = std::clamp(params_.resonance, kMinQ, kMaxQ);
  const float phase_step = params_.lfo_rate / rate;
  const bool lfo = params_.lfo_rate > kMinLfoRateHz;
  const float span_hz = params_.freq_max - params_.freq_min;
  const float dry_gain = 1.0f - params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    float u = 0.0f;
    if (lfo) {
      // Shifts the sine from -1..1 to 0..1: phase 0 starts in the middle of the sweep, 0.25 is the
      // top and 0.75 the bottom.
      u = 0.5f * std::sin(kSectionTwoPi * phase_) + 0.5f;
      phase_ += phase_step;
      // One subtraction is enough to bring the phase back below 1 as long as lfo_rate is below the
      // sample rate.
      if (phase_ >= 1.0f) phase_ -= 1.0f;
    } else {
      const float level = std::fabs(x);
      const float k = envelope_ < level ? attack : release;
      envelope_ = envelope_ * k + (1.0f - k) * level;
      // With sensitivity 0.7 an envelope of 0.1 gives u = 0.7; from about 0.143 upwards the sweep
      // stays at its top.
      u = std::min(params_.sensitivity * envelope_ * kEnvelopeSweepScale, 1.0f);
    }
    // A freq_max below freq_min makes span_hz negative, so the sweep then runs downwards as u
    // grows.
    const float frequency = std::clamp(u * span_hz + params_.freq_min, kMinFrequencyHz, max_frequency);
    const SectionAngle angle = section_angle(frequency, rate);
    const float y = band_.process(design_section(SectionShape::kBandPass, angle, alpha_from_q(angle, q)), x);
    // The wet gain uses the unclamped resonance: a value of 40 filters with Q 30 but still
    // multiplies by 40.
    sample = x * dry_gain + params_.resonance * y * params_.mix;
  }
}

base::json::Value WahWah::params() const { return write_params(params_); }

base::Result<void> WahWah::set_params(base::json::Value value) {
  auto read = read_params<WahWahParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool WahWah::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<WahWahParams>);
  const auto* other = dynamic_cast<const WahWah*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void WahWah::reset() noexcept {
  envelope_ = 0.0f;
  phase_ = 0.0f;
  band_.reset();
}

}  // namespace kivo::dsp
