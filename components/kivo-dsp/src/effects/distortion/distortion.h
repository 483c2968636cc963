#pragma once
// The distortion ("distortion"): a waveshaper with four curves, run at four times the sample rate.
// Each input sample is expanded into four sub-samples by linear interpolation from the previous
// input; each is driven (G = max(drive, 1)) into the curve and smoothed by the tone one-pole
// (coefficient 1 - 0.95 x tone, tone clamped to 0..1) and two fixed one-pole stages (0.25). The
// state after the fourth sub-sample, scaled by 1 / sqrt(G), is the wet sample, blended with the dry
// one by mix (not clamped). Independent of the rate. Values are stored as given. No `set_param`
// edits; a running instance takes another one's settings (`take_params_from`) with its state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class DistortionMode : std::uint8_t { kSoft = 0, kHard = 1, kFoldback = 2, kAsymmetric = 3 };

struct DistortionParams {
  float drive = 5.0f;
  DistortionMode mode = DistortionMode::kSoft;
  float tone = 0.6f;  // 0 passes the curve's output unsmoothed, 1 smooths most
  float mix = 0.7f;   // wet share
};

class Distortion final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "distortion"; }
  std::string_view display_name() const noexcept override { return "Distortion"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  DistortionParams params_;
  float tone_state_ = 0.0f;
  float smooth_1_ = 0.0f;
  float smooth_2_ = 0.0f;
  float previous_input_ = 0.0f;
};

// The curve of `mode` at a driven value v: "soft" tanh v; "hard" v clamped to -1..1; "foldback" up
// to four reflections at +-1, then a clamp; "asymmetric" 0.8 tanh(1.5 v) for v >= 0,
// 1.3 max(v, -0.7) below.
float distortion_curve(DistortionMode mode, float v) noexcept;

}  // namespace kivo::dsp
