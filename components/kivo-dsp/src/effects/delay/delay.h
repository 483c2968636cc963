#pragma once
// The delay ("delay"): a feedback echo. The input is written into a circular line of two seconds;
// one tap, read before the write, gives the echo D = delay_ms x rate / 1000 samples late (at least
// 1, at most the line's length - 1). The tap is fed back into the line, through an optional
// one-pole low-pass at filter_hz that darkens each further repeat, and is blended with the dry
// signal: out = tap x mix + in x (1 - mix). The echo heard is always the raw tap.
//
// Parameters are stored as given and limited when a block is processed: feedback 0..0.95,
// mix 0..1; filter_hz of 0 or below switches the low-pass off.
//
// Live edits: feedback 0..0.9, mix 0..1.
// A whole setting comes from another instance (`take_params_from`) with the running state kept;
// every delay_ms fits the line, which is laid out for the rate, not for the delay.
//
// The line holds 96000 samples at creation (48000 Hz) and 2 x rate after the first block at another
// rate, which clears it. The room for 192000 Hz is laid out at creation, so processing never
// allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct DelayParams {
  float delay_ms = 250.0f;
  float feedback = 0.3f;
  float mix = 0.5f;
  float filter_hz = 0.0f;  // 0 or below: no low-pass in the feedback path
};

class Delay final : public EffectWithEnabledFlag {
 public:
  Delay();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "delay"; }
  std::string_view display_name() const noexcept override { return "Delay"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  DelayParams params_;
  std::vector<float> line_;
  std::size_t write_index_ = 0;
  float filter_state_ = 0.0f;
  std::uint32_t sample_rate_ = 48000;  // the line's layout
};

}  // namespace kivo::dsp
