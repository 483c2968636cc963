#pragma once
// The gain effect ("gain"): multiplies the signal by a gain set in decibels. A change of gain is
// ramped linearly over rate / 200 samples (5 ms; 240 at 48000 Hz) so that edits do not click; the
// ramp ends exactly on the target and continues across blocks. Until the first block, and again
// after `reset`, no rate is known and a new gain applies at once.
//
// Live edit: "gain_db", accepted in -40..24 dB. `set_params` clamps gain_db to -60..24 and ignores
// a non-finite value; its reader failures are prefixed with "Invalid gain params: ".

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct GainParams {
  float gain_db = 0.0f;
};

class Gain final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "gain"; }
  std::string_view display_name() const noexcept override { return "Gain"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  void apply_gain_db(float gain_db) noexcept;

  GainParams params_;
  std::uint64_t ramp_remaining_ = 0;
  float target_gain_ = 1.0f;
  float current_gain_ = 1.0f;
  float ramp_step_ = 0.0f;
  std::uint32_t sample_rate_ = 0;  // of the last block; 0 until the first block and after reset
};

}  // namespace kivo::dsp
