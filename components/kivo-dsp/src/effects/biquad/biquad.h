#pragma once
// The filter ("biquad", shown as "Filter"): one second-order low-pass, high-pass or band-pass
// section (0 dB peak) in transposed direct form II.
//
// frequency and q are stored as given; only the design clamps them: the frequency to
// 20 .. rate / 2 - 100 Hz, q to 0.1 .. 10 (alpha = sin w0 / 2Q). The coefficients are designed at
// creation (for 48000 Hz), after every accepted `set_params`, and when a block arrives at another
// rate; the filter state survives all three and only `reset` clears it. No `set_param` edits; a
// running instance takes another one's settings (`take_params_from`) with its state kept.
//
// Its chain-order rank follows the shape: 12 for a high-pass (before the level stages), 30 for a
// band-pass, 40 for a low-pass.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class FilterType : std::uint8_t { kLowpass = 0, kHighpass = 1, kBandpass = 2 };

struct BiquadParams {
  FilterType filter_type = FilterType::kLowpass;
  float frequency = 1000.0f;  // Hz, corner or centre
  float q = 0.707f;
};

class Biquad final : public EffectWithEnabledFlag {
 public:
  Biquad();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override;
  std::string_view type_id() const noexcept override { return "biquad"; }
  std::string_view display_name() const noexcept override { return "Filter"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

  // Designs the section for the stored parameters at `sample_rate` (Hz) and records that rate.
  void update_coefficients(std::uint32_t sample_rate) noexcept;

 private:
  BiquadParams params_;
  SectionCoefficients coefficients_;
  TransposedDirectForm2 state_;
  std::uint32_t sample_rate_ = 48000;  // the rate the coefficients were designed for
};

}  // namespace kivo::dsp
