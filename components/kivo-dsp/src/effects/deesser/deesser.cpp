/*
 * Turns down sibilant sound by a gain that follows the level of a high-passed copy of the input.
 * The filter and envelope coefficients are stored and depend on the frequency, the bandwidth and
 * the sample rate, so `update_coefficients` has to run after a change to any of these. Threshold,
 * reduction and mode are read afresh for each block instead. The filter states and the envelope
 * carry over between blocks.
 */
#include "effects/deesser/deesser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::DeEsserMode> {
  static constexpr std::array<std::string_view, 2> kNames{"wideband", "split"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DeEsserParams> {
  static constexpr std::string_view kName = "DeEsserParams";
  static const FieldTable<kivo::dsp::DeEsserParams>& fields() {
    using kivo::dsp::DeEsserParams;
    static const FieldTable<DeEsserParams> table{
        field("threshold_db", &DeEsserParams::threshold_db),
        field("reduction_db", &DeEsserParams::reduction_db),
        field("frequency_hz", &DeEsserParams::frequency_hz),
        field("bandwidth", &DeEsserParams::bandwidth),
        field("mode", &DeEsserParams::mode, kivo::dsp::DeEsserMode::kSplit)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinDesignFrequencyHz = 2000.0f;
constexpr float kMaxFrequencyPerRate = 0.45f;
constexpr float kAttackSeconds = 0.001f;
constexpr float kReleaseSeconds = 0.05f;

bool is_valid(const DeEsserParams& p) {
  // Either sign of the reduction is accepted, and NaN in any of these numbers fails the
  // comparisons.
  return p.threshold_db >= -120.0f && p.threshold_db <= 0.0f && std::fabs(p.reduction_db) <= 60.0f &&
         p.frequency_hz >= 20.0f && p.frequency_hz <= 20000.0f && p.bandwidth >= 0.1f &&
         p.bandwidth <= 4.0f;
}

}  // namespace

DeEsser::DeEsser() { update_coefficients(); }

void DeEsser::update_coefficients() noexcept {
  const float rate = static_cast<float>(sample_rate_);
  // At 44100 Hz the bound is 19845 Hz, so a setting of 20000 Hz is designed at 19845.
  const float max_frequency = kMaxFrequencyPerRate * rate;
  // Rates below about 4445 Hz (never passed by the runtime) would put the upper bound under the
  // lower one; the lower bound wins then.
  const float frequency = std::max(std::min(params_.frequency_hz, max_frequency), kMinDesignFrequencyHz);
  const SectionAngle angle = section_angle(frequency, rate);
  sidechain_ = design_section(SectionShape::kHighPass, angle, alpha_fixed_divisor(angle));
  band_ = design_section(SectionShape::kBandPass, angle, alpha_from_octaves(angle, params_.bandwidth));
  // At 48000 Hz this is exp(-1/48), about 0.979, and the release is exp(-1/2400), about 0.9996.
  attack_ = std::exp(-1.0f / (kAttackSeconds * rate));
  release_ = std::exp(-1.0f / (kReleaseSeconds * rate));
}

void DeEsser::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    update_coefficients();
    // The states hold history from the old rate's coefficients, so they start again from zero with
    // the new ones.
    sidechain_state_.reset();
    band_state_.reset();
    envelope_ = 0.0f;
  }
  const float threshold = db_to_linear(params_.threshold_db);
  const float floor = db_to_linear(params_.reduction_db);
  const bool split = params_.mode == DeEsserMode::kSplit;

  float envelope = envelope_;
  for (float& sample : samples) {
    const float x = sample;
    const float v = std::fabs(sidechain_state_.process(sidechain_, x));
    const float k = v > envelope ? attack_ : release_;
    envelope = envelope * k + (1.0f - k) * v;
    float gain = 1.0f;
    if (envelope > threshold) {
      // With a threshold of -20 dB (0.1) and a reduction of -6 dB (about 0.501), an envelope of
      // 0.15 gives 1 - 0.5 x 0.499, about 0.75, and 0.2 or more gives 0.501. The division is
      // defined because the accepted thresholds, down to -120 dB, are above zero as amplitudes.
      gain = std::max(1.0f - std::min(envelope / threshold - 1.0f, 1.0f) * (1.0f - floor), floor);
    }
    if (split) {
      // The band filter runs even at gain 1, so its state is current when reduction sets in. At
      // gain 1 the band is taken out and put back whole, which leaves x apart from rounding.
      const float b = band_state_.process(band_, x);
      sample = x - b + gain * b;
    } else {
      sample = gain * x;
    }
  }
  envelope_ = envelope;
}

base::json::Value DeEsser::params() const { return write_params(params_); }

base::Result<void> DeEsser::set_params(base::json::Value value) {
  auto read = read_params<DeEsserParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!is_valid(*read)) {
    return base::fail("Invalid de-esser threshold, reduction, frequency or bandwidth");
  }
  params_ = *read;
  // Makes 6 and -6 mean the same and keeps the floor at or below 1, so the gain can't turn into a
  // boost.
  params_.reduction_db = -std::fabs(read->reduction_db);
  update_coefficients();
  return {};
}

bool DeEsser::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<DeEsserParams>);
  const auto* other = dynamic_cast<const DeEsser*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  // The coefficients are designed here, not copied, because the donor may be running at another
  // sample rate.
  update_coefficients();
  return true;
}

void DeEsser::reset() noexcept {
  // The coefficients stay, as they depend only on the setting and the rate, and neither changes
  // here.
  sidechain_state_.reset();
  band_state_.reset();
  envelope_ = 0.0f;
}

}  // namespace kivo::dsp
