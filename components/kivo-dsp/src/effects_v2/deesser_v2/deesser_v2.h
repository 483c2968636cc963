#pragma once
// The de-esser ("deesser_v2"). A high-pass at the split frequency separates the part that is
// reduced; the low part passes untouched. The detector compares a band-pass above the split
// (1.4 x the split, Q 0.9) with the whole signal (1 ms rise, 30 ms fall power followers) so loud
// but dull passages are not taken for sibilance: the reduction is weighted from 0 while the band
// lies 15 dB or more below the whole signal to 1 from 6 dB below. Every 16 samples the gain
// computer sets the reduction (ratio above the threshold, at most `max_reduction_db`), rising
// with 1 ms and falling with `release_ms`; the gain of the high part ramps over the 16 samples.
//
// No latency. A block at another rate redesigns both filters and keeps all running state. Live
// parameters: threshold_db, ratio, max_reduction_db.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct DeEsserV2Params {
  float frequency_hz = 5500.0f;
  float threshold_db = -32.0f;
  float ratio = 4.0f;
  float max_reduction_db = 10.0f;
  float release_ms = 60.0f;
};

class DeEsserV2 final : public EffectWithEnabledFlag {
 public:
  DeEsserV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 13; }
  std::string_view type_id() const noexcept override { return "deesser_v2"; }
  std::string_view display_name() const noexcept override { return "De-Esser v2"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

  // The split and detector-band frequencies in Hz for the prepared rate.
  float split_hz() const noexcept { return split_hz_; }
  float band_hz() const noexcept { return band_hz_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const DeEsserV2Params& next) noexcept;
  void prepare(float sample_rate) noexcept;
  void run_gain_computer(float c, float s) noexcept;

  std::uint64_t countdown_ = 0;
  DeEsserV2Params params_;
  float sample_rate_ = 0.0f;
  float split_hz_ = 0.0f;
  float band_hz_ = 0.0f;
  StateVariableFilter split_{};
  StateVariableFilter detector_{};
  float band_power_ = 0.0f;
  float full_power_ = 0.0f;
  float attack_coefficient_ = 0.0f;
  float release_coefficient_ = 0.0f;
  float reduction_db_ = 0.0f;
  float gain_ = 1.0f;
  float gain_step_ = 0.0f;
};

}  // namespace kivo::dsp
