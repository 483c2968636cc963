#pragma once
// The opto-style compressor ("opto_compressor"). A feed-forward soft-knee compressor whose
// detector hears a high-passed copy of the input (5 ms mean square). Every 16 samples the gain
// computer sets the reduction in dB with the attack time, or with a release that slides from
// `release_fast_ms` toward `release_slow_ms` while the reduction is light and stays slow once
// reduction has been sustained (a memory rising with 1500 ms and falling with 3000 ms); the linear
// gain ramps over the 16 samples. Makeup and dry/wet mix glide over 30 ms.
//
// No latency. A block at another rate re-derives coefficients and keeps all running state. Live
// parameters: threshold_db, ratio, makeup_db, mix.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct OptoCompressorParams {
  float threshold_db = -24.0f;
  float ratio = 3.0f;
  float knee_db = 10.0f;
  float attack_ms = 10.0f;
  float release_fast_ms = 60.0f;
  float release_slow_ms = 900.0f;
  float makeup_db = 0.0f;
  float mix = 1.0f;
  float sidechain_hpf_hz = 90.0f;
};

class OptoCompressor final : public EffectWithEnabledFlag {
 public:
  OptoCompressor();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 42; }
  std::string_view type_id() const noexcept override { return "opto_compressor"; }
  std::string_view display_name() const noexcept override { return "Opto Compressor"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const OptoCompressorParams& next) noexcept;
  void prepare(float sample_rate) noexcept;
  void design_detector() noexcept;
  void run_gain_computer(float c, float attack_factor, float s, float h) noexcept;

  OptoCompressorParams params_;
  std::uint64_t countdown_ = 0;
  float sample_rate_ = 0.0f;
  StateVariableFilter detector_{};
  float power_ = 0.0f;
  float power_coefficient_ = 0.0f;
  float reduction_db_ = 0.0f;
  float release_memory_ = 0.0f;
  float gain_ = 1.0f;
  float gain_step_ = 0.0f;
  float makeup_ = 1.0f;
  float makeup_target_ = 1.0f;
  float mix_ = 1.0f;
  float mix_target_ = 1.0f;
  float smoothing_coefficient_ = 0.0f;
};

}  // namespace kivo::dsp
