/*
 * Mutes or lowers the signal while its level stays under a threshold. For each sample `process`
 * derives a detector signal, follows its peak, lets a state machine choose a target gain and
 * smooths the applied gain toward it. The filters shape only what the detector hears, while the
 * output is the unfiltered input times the gain. Coefficients are worked out anew for each block,
 * so replacing the parameters needs no further step, and the state carries on from block to block.
 */
#include "effects/noise_gate/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"
#include "kivo-dsp/noise_gate.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::NoiseGateParams> {
  static constexpr std::string_view kName = "NoiseGateParams";
  static const FieldTable<kivo::dsp::NoiseGateParams>& fields() {
    using kivo::dsp::NoiseGateParams;
    // The detector filters are on at creation but off when a document leaves their keys out.
    static const FieldTable<NoiseGateParams> table{
        field("threshold_db", &NoiseGateParams::threshold_db),
        field("attack_ms", &NoiseGateParams::attack_ms),
        field("release_ms", &NoiseGateParams::release_ms),
        field("hold_ms", &NoiseGateParams::hold_ms, 50.0f),
        field("hysteresis_db", &NoiseGateParams::hysteresis_db, 6.0f),
        field("range_db", &NoiseGateParams::range_db, 0.0f),
        field("sidechain_hpf_hz", &NoiseGateParams::sidechain_hpf_hz, 0.0f),
        field("sidechain_lpf_hz", &NoiseGateParams::sidechain_lpf_hz, 0.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// The smoothed gain only creeps toward 1, so the opening phase counts as finished here.
constexpr float kOpenGain = 0.999f;
// This is -80 dB.
constexpr float kClosedGain = 0.0001f;
constexpr float kEnvelopeDecaySeconds = 0.005f;

// exp(-1 / (time_ms x rate / 1000)): the per-sample smoothing coefficient of a time constant. A
// negative time is taken as 0 (coefficient 0: the gain jumps to its target), since a coefficient
// above 1 would make the gain grow without bound.
float smoothing_coefficient(float time_ms, float rate) {
  // 10 ms at 48000 Hz gives exp(-1 / 480), about 0.9979. At time 0 the division yields minus
  // infinity, whose exponential is 0.
  return std::exp(-1.0f / (std::max(time_ms, 0.0f) * rate / 1000.0f));
}

// The gain of a closed gate: exactly 0 for a range of 0 dB (within 0.01 dB), 10^(range_db / 20)
// below that, and 1 for any range above 0 dB (or not a number), since a gate never amplifies.
float closed_gain(float range_db) {
  if (std::fabs(range_db) < 0.01f) return 0.0f;
  // Written as a negation so that a NaN, which fails every comparison, lands here too.
  if (!(range_db < 0.0f)) return 1.0f;
  return db_to_linear(range_db);
}

}  // namespace

void NoiseGate::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float fs = static_cast<float>(sample_rate);
  const float open_level = db_to_linear(params_.threshold_db);
  // Closing needs a lower level than opening, so a signal hovering around the threshold does not
  // chatter. Threshold -40 dB with hysteresis 6 dB opens above 0.01 and closes below about 0.005.
  const float close_level = db_to_linear(params_.threshold_db - params_.hysteresis_db);
  const float floor_gain = closed_gain(params_.range_db);
  const std::uint64_t hold_length = count_from_float(params_.hold_ms * fs / 1000.0f);
  const float attack = smoothing_coefficient(params_.attack_ms, fs);
  const float release = smoothing_coefficient(params_.release_ms, fs);
  const float envelope_decay = std::exp(-1.0f / (fs * kEnvelopeDecaySeconds));
  const bool highpass_on = params_.sidechain_hpf_hz > 0.0f;
  const bool lowpass_on = params_.sidechain_lpf_hz > 0.0f;
  // The filter coefficients have meaning only while the matching flag is set; a cutoff of 0 makes
  // this division infinite.
  const float highpass_rc = 1.0f / (2.0f * std::numbers::pi_v<float> * params_.sidechain_hpf_hz);
  // First-order high-pass factor: 80 Hz at 48000 Hz gives about 0.99.
  const float highpass_a = highpass_rc / (1.0f / fs + highpass_rc);
  const float lowpass_rc = 1.0f / (2.0f * std::numbers::pi_v<float> * params_.sidechain_lpf_hz);
  const float lowpass_b = 1.0f / (lowpass_rc * fs + 1.0f);

  float envelope = envelope_;
  for (float& sample : samples) {
    const float x = sample;
    float detector = x;
    if (highpass_on) {
      // Uses the previous input and output, so both are updated only afterwards.
      detector = highpass_a * (highpass_previous_output_ + x - highpass_previous_input_);
      highpass_previous_input_ = x;
      highpass_previous_output_ = detector;
    }
    if (lowpass_on) {
      detector = lowpass_state_ + (detector - lowpass_state_) * lowpass_b;
      lowpass_state_ = detector;
    }
    const float level = std::fabs(detector);
    const float decayed = envelope * envelope_decay;
    // Rises at once and decays over 5 ms, which keeps the level from dropping to 0 at every zero
    // crossing of the waveform.
    envelope = decayed > level ? decayed : level;  // |s| when the comparison is undefined

    // The default is an open gate; only the branches that stay shut or start to close lower it, so
    // holding keeps full gain.
    float target = 1.0f;
    switch (state_) {
      case State::kClosed:
      case State::kClosing:
        // Also reached while closing: the gain then climbs from wherever it stands, without a
        // jump.
        if (envelope > open_level) {
          state_ = State::kOpening;
        } else {
          target = floor_gain;
        }
        break;
      case State::kOpening:
        // A sound that fades before the gate has fully opened starts closing at once, without a
        // hold.
        if (close_level > envelope) {
          state_ = State::kClosing;
          target = floor_gain;
        } else if (gain_ >= kOpenGain) {
          state_ = State::kOpen;
        }
        break;
      case State::kOpen:
        if (close_level > envelope) {
          state_ = State::kHolding;
          hold_counter_ = hold_length;
        }
        break;
      case State::kHolding:
        // Only a level above the opening threshold ends the hold. One between the two thresholds
        // still lets the counter run out: 50 ms at 48000 Hz is 2400 samples, and the next one
        // starts the closing.
        if (envelope > open_level) {
          state_ = State::kOpen;
        } else if (hold_counter_ > 0) {
          --hold_counter_;
        } else {
          state_ = State::kClosing;
          hold_counter_ = 0;
          target = floor_gain;
        }
        break;
    }

    const float c = target > gain_ ? attack : release;
    gain_ = (1.0f - c) * target + gain_ * c;
    // With a floor of 0 the release tail would go on shrinking, so it is cut to the floor here.
    // With a range of -20 dB the gain settles near 0.1 and the state stays closing, which the
    // switch handles just like closed.
    if (floor_gain >= target && gain_ < kClosedGain) {
      gain_ = floor_gain;
      state_ = State::kClosed;
    }
    sample = x * gain_;
  }
  // The loop works on a local copy, so the envelope has to be stored for the next block.
  envelope_ = envelope;
}

base::json::Value NoiseGate::params() const { return write_params(params_); }

base::Result<void> NoiseGate::set_params(base::json::Value value) {
  auto read = read_params<NoiseGateParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool NoiseGate::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<NoiseGateParams>);
  const auto* other = dynamic_cast<const NoiseGate*>(&donor.innermost());
  if (other == nullptr) return false;
  // Only the settings are taken; gain, envelope, filter memory and state stay, so the gate does
  // not snap shut. Another effect type is refused unchanged.
  params_ = other->params_;
  return true;
}

void NoiseGate::reset() noexcept {
  hold_counter_ = 0;
  // The gain restarts at 0 even if range_db leaves a closed gate partly audible.
  gain_ = 0.0f;
  highpass_previous_input_ = 0.0f;
  envelope_ = 0.0f;
  highpass_previous_output_ = 0.0f;
  lowpass_state_ = 0.0f;
  state_ = State::kClosed;
}

// The caller owns the gate and sees it only through the `Effect` interface.
std::unique_ptr<Effect> make_noise_gate() { return std::make_unique<NoiseGate>(); }

}  // namespace kivo::dsp
