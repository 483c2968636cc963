/*
 * Rings a voice by running each sample through three parallel feedback delay lines and blending
 * their weighted sum with the input. Each block derives usable detune, damping and loop gains from
 * params_ without changing the stored values. With pitch tracking on, every sample first updates
 * the pitch and the delays, then runs the combs. Settings and running state are kept apart:
 * set_params and take_params_from replace only the former, reset clears only the latter.
 */
#include "effects/resonator/resonator.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ResonatorParams> {
  static constexpr std::string_view kName = "ResonatorParams";
  static const FieldTable<kivo::dsp::ResonatorParams>& fields() {
    using kivo::dsp::ResonatorParams;
    static const ResonatorParams defaults;
    static const FieldTable<ResonatorParams> table{
        field("frequency", &ResonatorParams::frequency),
        field("feedback", &ResonatorParams::feedback),
        field("mix", &ResonatorParams::mix),
        field("damping", &ResonatorParams::damping, defaults.damping),
        field("detune", &ResonatorParams::detune, defaults.detune),
        field("pitch_track", &ResonatorParams::pitch_track, defaults.pitch_track)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr YinConfig kPitchConfig{0.15f, 50.0f, 800.0f};
constexpr float kInitialTrackedHz = 150.0f;
constexpr float kMinTrackedHz = 50.0f;  // detections at or below are ignored
constexpr float kTrackingStep = 0.1f;
constexpr float kMinDetectorRate = 8000.0f;
constexpr float kMaxDetune = 0.5f;
constexpr std::array<float, 3> kCombWeights{1.0f, 0.6f, 0.35f};
// Must equal the sum of kCombWeights (1 + 0.6 + 0.35), or the wet signal is no longer a weighted
// average.
constexpr float kWeightSum = 1.95f;
constexpr float kMaxStableLoopGain = 0.99f;
constexpr float kMaxStableDamping = 0.99f;

// round(rate / hz), halves away from zero, within 1..max_delay; a negative or undefined quotient
// gives 1 and an infinite one max_delay.
std::size_t comb_delay(float rate, float hz, std::size_t max_delay) {
  const float quotient = std::round(rate / hz);
  // The negated test also catches NaN. Both range checks precede the cast, because converting an
  // out-of-range float to an integer is undefined. At 48000 Hz, 150 Hz gives 320 samples; 5 Hz
  // gives 9600 and is held at 4799.
  if (!(quotient > 0.0f)) return 1;
  if (quotient >= static_cast<float>(max_delay)) return max_delay;
  return static_cast<std::size_t>(quotient);
}

}  // namespace

Resonator::Resonator() : pitch_(kPitchConfig, 48000.0f), tracked_hz_(kInitialTrackedHz) {}

void Resonator::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  const float rate = static_cast<float>(sample_rate);
  // Below 8000 Hz the detector keeps its earlier rate, while the comb delays still follow the
  // block's real rate.
  if (rate >= kMinDetectorRate && rate != pitch_.sample_rate()) pitch_.set_sample_rate(rate);
  if (!is_enabled()) return;
  DenormalGuard guard;

  const float h = std::clamp(params_.detune, 0.0f, kMaxDetune);
  const std::array<float, kCombs> factors{1.0f, 2.0f + h, 3.0f + 2.0f * h};
  float damping = params_.damping;
  if (!(std::fabs(damping) < 1.0f)) damping = std::copysign(kMaxStableDamping, damping);
  // Peak gain of the damping low-pass: 1 for damping of 0 and up, more when it is negative.
  // Damping -0.5 gives 1.5 / 0.5 = 3, so feedback 0.7 makes a loop peak of 2.1 in the first comb,
  // whose gain is then cut to 0.99 / 3 = 0.33.
  const float loop_peak_per_gain = std::fabs(1.0f - damping) / (1.0f - std::fabs(damping));
  std::array<float, kCombs> gains{};
  for (std::size_t j = 0; j < kCombs; ++j) {
    gains[j] = kCombWeights[j] * params_.feedback;
    if (std::fabs(gains[j]) * loop_peak_per_gain >= 1.0f) {
      gains[j] = std::copysign(kMaxStableLoopGain / loop_peak_per_gain, gains[j]);
    }
  }
  constexpr std::size_t kMaxDelay = kLineLength - 1;
  std::array<std::size_t, kCombs> delays{};
  const auto tune = [&](float fundamental_hz) {
    for (std::size_t j = 0; j < kCombs; ++j) delays[j] = comb_delay(rate, factors[j] * fundamental_hz, kMaxDelay);
  };
  const bool tracking = params_.pitch_track;
  if (!tracking) tune(params_.frequency);
  const float mix = params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    if (tracking) {
      const YinEstimate estimate = pitch_.process(std::span<const float>(&x, 1));
      // Other estimates leave tracked_hz_ alone, so the combs hold the last pitch through unvoiced
      // stretches. From 150 Hz, an estimate of 200 Hz moves it to 155, then 159.5.
      if (estimate.voiced && estimate.frequency > kMinTrackedHz) {
        tracked_hz_ += (estimate.frequency - tracked_hz_) * kTrackingStep;
      }
      tune(tracked_hz_);
    }
    float wet = 0.0f;
    for (std::size_t j = 0; j < kCombs; ++j) {
      Comb& comb = combs_[j];
      // Adding kLineLength first keeps the unsigned difference from wrapping: write 10 and delay
      // 320 read slot 4490.
      const float y = comb.line[(comb.write + kLineLength - delays[j]) % kLineLength];
      comb.damping_state = comb.damping_state * damping + (1.0f - damping) * y;
      comb.line[comb.write] = comb.damping_state * gains[j] + x;
      comb.write = (comb.write + 1) % kLineLength;
      // The wet sum takes y before damping and gain, which act only on what goes back into the
      // line.
      wet += kCombWeights[j] * y;
    }
    wet /= kWeightSum;
    sample = wet * mix + x * (1.0f - mix);
  }
}

base::json::Value Resonator::params() const { return write_params(params_); }

base::Result<void> Resonator::set_params(base::json::Value value) {
  auto read = read_params<ResonatorParams>(value);
  // A failed read returns before params_ is touched, so the old settings stay in force.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Resonator::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<ResonatorParams>);
  const auto* other = dynamic_cast<const Resonator*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Resonator::reset() noexcept {
  for (Comb& comb : combs_) {
    comb.line.fill(0.0f);
    comb.write = 0;
    comb.damping_state = 0.0f;
  }
  pitch_.reset();
  tracked_hz_ = kInitialTrackedHz;
}

}  // namespace kivo::dsp
