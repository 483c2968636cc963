#pragma once
// The stereo widener ("stereo_widener"): the chain entry that carries the settings of the stereo
// output's widening, a delay in milliseconds and a width. It processes nothing: every block comes
// back bit for bit, enabled or not. The application reads delay_ms and width of the first enabled
// entry of this type from the chain it applies (stereo is on only while width is above 0).
//
// Both values are stored and written back as given; no `set_param` edits, and a running instance
// takes another one's settings (`take_params_from`).

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct StereoWidenerParams {
  float delay_ms = 15.0f;
  float width = 1.0f;
};

class StereoWidener final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "stereo_widener"; }
  std::string_view display_name() const noexcept override { return "Stereo Widener"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override {}

 private:
  StereoWidenerParams params_;
};

}  // namespace kivo::dsp
