/*
 * Runs each sample through one high-pass and two low-pass stages, saturates it, adds noise and
 * blends in the dry input. Setters only replace params_; process compares the mode and rate with
 * those last designed for and calls redesign before the first sample when either differs. Filter
 * coefficients, drive and noise level therefore change together, at a block boundary.
 */
#include "effects/telephone/telephone.h"

#include <array>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::TelephoneMode> {
  static constexpr std::array<std::string_view, 4> kNames{"telephone", "walkietalkie", "megaphone",
                                                           "radio"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::TelephoneParams> {
  static constexpr std::string_view kName = "TelephoneParams";
  static const FieldTable<kivo::dsp::TelephoneParams>& fields() {
    using kivo::dsp::TelephoneParams;
    static const FieldTable<TelephoneParams> table{
        field("mode", &TelephoneParams::mode, kivo::dsp::TelephoneMode::kTelephone),
        field("mix", &TelephoneParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

struct ModeSettings {
  float highpass_hz;
  float lowpass_hz;
  float drive;
  float noise_level;  // peak amplitude of the added noise
};

// Indexed by the numeric value of TelephoneMode, so the rows must stay in enumerator order; a new
// mode needs a row here as well as a name in kNames.
constexpr std::array<ModeSettings, 4> kModes{{
    {300.0f, 3400.0f, 1.5f, 0.003f},   // telephone
    {500.0f, 2500.0f, 3.0f, 0.012f},   // walkietalkie
    {200.0f, 4000.0f, 5.0f, 0.006f},   // megaphone
    {100.0f, 5000.0f, 1.2f, 0.008f},   // radio
}};

const ModeSettings& settings_of(TelephoneMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

}  // namespace

// Designs for the member defaults, 48000 Hz and the telephone mode, so a first block with those
// settings finds its coefficients ready.
Telephone::Telephone() { redesign(); }

void Telephone::redesign() noexcept {
  // Recorded first because the settings below are looked up through it; process uses the same
  // member for drive and noise, which keeps them matched to the filters.
  designed_mode_ = params_.mode;
  const ModeSettings& mode = settings_of(designed_mode_);
  const SectionAngle high = section_angle(mode.highpass_hz, sample_rate_);
  const SectionAngle low = section_angle(mode.lowpass_hz, sample_rate_);
  highpass_ = design_section(SectionShape::kHighPass, high, alpha_fixed_divisor(high));
  lowpass_ = design_section(SectionShape::kLowPass, low, alpha_fixed_divisor(low));
  noise_.reseed(kNoiseSeed);
  // The old states hold history produced by the previous coefficients, so they are cleared with
  // every new design.
  highpass_state_.reset();
  lowpass_state_1_.reset();
  lowpass_state_2_.reset();
}

void Telephone::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_ || params_.mode != designed_mode_) {
    // Must be stored before redesign, which takes the rate from this member.
    sample_rate_ = rate;
    redesign();
  }
  const ModeSettings& mode = settings_of(designed_mode_);
  const float drive = mode.drive;
  const float compensation = std::sqrt(drive);
  const float mix = params_.mix;
  for (float& sample : samples) {
    const float x = sample;
    const float h = highpass_state_.process(highpass_, x);
    const float l1 = lowpass_state_1_.process(lowpass_, h);
    const float l2 = lowpass_state_2_.process(lowpass_, l1);
    // Dividing by sqrt(drive) tempers the level: with drive 5 a quiet signal gains about 5 / 2.236
    // = 2.236, while loud peaks stay within 1 / 2.236 = 0.447.
    const float shaped = std::tanh(l2 * drive) / compensation;
    const float n = noise_.next_unit() * 2.0f - 1.0f;
    // The noise joins after the saturation, so drive does not amplify it, and it is heard even
    // when the input is silent, in proportion to mix.
    const float wet = n * mode.noise_level + shaped;
    sample = wet * mix + x * (1.0f - mix);
  }
}

base::json::Value Telephone::params() const { return write_params(params_); }

base::Result<void> Telephone::set_params(base::json::Value value) {
  auto read = read_params<TelephoneParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Telephone::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<TelephoneParams>);
  const auto* other = dynamic_cast<const Telephone*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Telephone::reset() noexcept {
  highpass_state_.reset();
  lowpass_state_1_.reset();
  lowpass_state_2_.reset();
  noise_.reseed(kNoiseSeed);
}

}  // namespace kivo::dsp
