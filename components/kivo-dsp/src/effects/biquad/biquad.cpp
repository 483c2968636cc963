/*
 * Filters each block in place through one second-order section whose coefficients are kept between
 * blocks. Construction, both ways of changing the settings and a new block rate all go through
 * update_coefficients, which turns params_ into coefficients_ and records the rate, so the three
 * stay in step.
 */
#include "effects/biquad/biquad.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::FilterType> {
  static constexpr std::array<std::string_view, 3> kNames{"Lowpass", "Highpass", "Bandpass"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::BiquadParams> {
  static constexpr std::string_view kName = "BiquadParams";
  static const FieldTable<kivo::dsp::BiquadParams>& fields() {
    using kivo::dsp::BiquadParams;
    static const FieldTable<BiquadParams> table{
        field("filter_type", &BiquadParams::filter_type),
        field("frequency", &BiquadParams::frequency),
        field("q", &BiquadParams::q)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinFrequencyHz = 20.0f;
constexpr float kNyquistMarginHz = 100.0f;
constexpr float kMinQ = 0.1f;
constexpr float kMaxQ = 10.0f;

SectionShape shape_of(FilterType type) {
  switch (type) {
    case FilterType::kHighpass:
      return SectionShape::kHighPass;
    case FilterType::kBandpass:
      return SectionShape::kBandPass;
    case FilterType::kLowpass:
      // Low-pass leaves the switch for the final return, which also catches a value outside the
      // enumerators.
      break;
  }
  return SectionShape::kLowPass;
}

}  // namespace

Biquad::Biquad() { update_coefficients(sample_rate_); }

void Biquad::update_coefficients(std::uint32_t sample_rate) noexcept {
  const float rate = static_cast<float>(sample_rate);
  const float max_frequency = 0.5f * rate - kNyquistMarginHz;
  // The clamped value stays local, so params() still reports the stored one. At 48000 Hz the limit
  // is 24000 - 100 = 23900: a stored 30000 is designed at 23900, and at its full 30000 once blocks
  // arrive at 96000 Hz.
  const float frequency = std::clamp(params_.frequency, kMinFrequencyHz, max_frequency);
  const float q = std::clamp(params_.q, kMinQ, kMaxQ);
  const SectionAngle angle = section_angle(frequency, rate);
  coefficients_ = design_section(shape_of(params_.filter_type), angle, alpha_from_q(angle, q));
  sample_rate_ = sample_rate;
}

void Biquad::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  // Leaving before the rate check means a rate change during bypass is picked up by the first
  // enabled block.
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) update_coefficients(sample_rate);
  // The loop runs on a local copy that writes through samples cannot alias. Without the store
  // afterwards the next block would start from an old state.
  TransposedDirectForm2 state = state_;
  for (float& sample : samples) sample = state.process(coefficients_, sample);
  state_ = state;
}

std::uint8_t Biquad::chain_order() const noexcept {
  switch (params_.filter_type) {
    case FilterType::kHighpass:
      return 12;
    case FilterType::kBandpass:
      return 30;
    case FilterType::kLowpass:
      break;
  }
  return 40;
}

base::json::Value Biquad::params() const { return write_params(params_); }

base::Result<void> Biquad::set_params(base::json::Value value) {
  auto read = read_params<BiquadParams>(value);
  // A failed read leaves before params_ is touched, so the previous settings and coefficients stay
  // in use.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  update_coefficients(sample_rate_);
  return {};
}

bool Biquad::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<BiquadParams>);
  const auto* other = dynamic_cast<const Biquad*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  // Designed afresh rather than copied, because the donor's coefficients may belong to another
  // rate.
  update_coefficients(sample_rate_);
  return true;
}

void Biquad::reset() noexcept { state_.reset(); }

}  // namespace kivo::dsp
