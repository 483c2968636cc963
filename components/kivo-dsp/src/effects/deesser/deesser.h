#pragma once
// The de-esser ("deesser", shown as "De-Esser"): a side chain high-passes the voice at the
// sibilance frequency (alpha = sin w0 / 1.414) and follows its level with a 1 ms attack and 50 ms
// release. Above the threshold the gain falls linearly from 1 at the threshold to the reduction
// floor at twice the threshold level, and stays there. "wideband" applies that gain to the whole
// signal; "split" applies it only to a band-pass (0 dB peak, bandwidth in octaves) around the
// sibilance frequency: output = x - b + gain b. Both sections are in transposed direct form II and
// are designed at 2000 .. 0.45 x rate Hz whatever lower frequency is set.
//
// `set_params` refuses threshold_db outside -120..0, |reduction_db| above 60, frequency_hz outside
// 20..20000 or bandwidth outside 0.1..4 ("Invalid de-esser threshold, reduction, frequency or
// bandwidth"); it stores the reduction as -|value| and redesigns with the states kept. The first
// block at another rate redesigns and clears the states and the envelope. No `set_param` edits; a
// running instance takes another one's settings (`take_params_from`) with its state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class DeEsserMode : std::uint8_t { kWideband = 0, kSplit = 1 };

struct DeEsserParams {
  float threshold_db = -20.0f;  // side-chain level at which reduction starts
  float reduction_db = -6.0f;   // gain at full reduction, never above 0
  float frequency_hz = 6500.0f;
  float bandwidth = 1.0f;  // octaves, width of the split band
  DeEsserMode mode = DeEsserMode::kSplit;
};

class DeEsser final : public EffectWithEnabledFlag {
 public:
  // Ready for 48000 Hz with the defaults above.
  DeEsser();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "deesser"; }
  std::string_view display_name() const noexcept override { return "De-Esser"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

  // Designs both sections and the envelope coefficients for the stored rate.
  void update_coefficients() noexcept;

 private:
  DeEsserParams params_;
  std::uint32_t sample_rate_ = 48000;  // the rate the coefficients were designed for
  SectionCoefficients sidechain_;
  TransposedDirectForm2 sidechain_state_;
  SectionCoefficients band_;
  TransposedDirectForm2 band_state_;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
};

}  // namespace kivo::dsp
