#pragma once
// The telephone ("telephone"): band-limits the voice like a narrow-band device, with a high-pass
// and a fourth-order low-pass (one low-pass design run as two cascaded stages), all second-order
// sections with alpha = sin w0 / 1.414 in transposed direct form II; then saturates
// (tanh(drive x) / sqrt(drive)), adds white noise from a xorshift generator seeded 0xDEADBEEF, and
// mixes with the dry signal (mix not range-checked). Four modes choose the corners, drive and
// noise level.
//
// The coefficients, the section states and the generator are rebuilt together at the first block
// of another rate or mode (also an empty one); `reset` clears the states and reseeds. The
// generator advances once per processed sample whatever the mix. No `set_param` edits; a running
// instance takes another one's settings (`take_params_from`) with its state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

enum class TelephoneMode : std::uint8_t { kTelephone = 0, kWalkietalkie = 1, kMegaphone = 2, kRadio = 3 };

struct TelephoneParams {
  TelephoneMode mode = TelephoneMode::kTelephone;
  float mix = 1.0f;  // wet share
};

class Telephone final : public EffectWithEnabledFlag {
 public:
  Telephone();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "telephone"; }
  std::string_view display_name() const noexcept override { return "Telephone"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::uint32_t kNoiseSeed = 0xDEADBEEF;

  // Designs for the stored rate and the current mode, clears the states and reseeds.
  void redesign() noexcept;

  TelephoneParams params_;
  SectionCoefficients highpass_;
  SectionCoefficients lowpass_;  // shared by both low-pass stages
  TransposedDirectForm2 highpass_state_;
  TransposedDirectForm2 lowpass_state_1_;
  TransposedDirectForm2 lowpass_state_2_;
  float sample_rate_ = 48000.0f;  // the rate the coefficients were designed for
  TelephoneMode designed_mode_ = TelephoneMode::kTelephone;
  Xorshift32 noise_{kNoiseSeed};
};

}  // namespace kivo::dsp
