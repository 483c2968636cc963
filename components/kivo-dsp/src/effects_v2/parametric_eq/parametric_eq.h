#pragma once
// The seven-band parametric equaliser ("parametric_eq"): low cut, low shelf, three bells, high
// shelf, high cut, then an output gain. Each band is one state-variable section whose frequency
// (as log2 Hz), Q, gain and, for the cuts, wet share glide toward their settings with a 30 ms
// one-pole, moved 16 steps at a time every 16 samples and redesigned only while moving; the output
// gain glides per sample. A flat bell or shelf and a switched-off cut cost nothing: a flat band is
// skipped and cleared, a cut whose share reached 0 is skipped with its state frozen.
//
// At its defaults the equaliser passes its input bit for bit. No latency. A block at another rate
// clears the band states and redesigns; smoothed values keep moving. Live parameters: the eleven
// of the type's table (a cut cannot be switched off live: 0 is outside its live range).
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct ParametricEqParams {
  float hp_hz = 0.0f;  // 0: low cut off
  float low_shelf_hz = 150.0f;
  float low_shelf_db = 0.0f;
  float bell1_hz = 350.0f;
  float bell1_db = 0.0f;
  float bell1_q = 1.0f;
  float bell2_hz = 2500.0f;
  float bell2_db = 0.0f;
  float bell2_q = 1.0f;
  float bell3_hz = 5000.0f;
  float bell3_db = 0.0f;
  float bell3_q = 1.0f;
  float high_shelf_hz = 9000.0f;
  float high_shelf_db = 0.0f;
  float lp_hz = 0.0f;  // 0: high cut off
  float output_db = 0.0f;
};

class ParametricEq final : public EffectWithEnabledFlag {
 public:
  ParametricEq();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "parametric_eq"; }
  std::string_view display_name() const noexcept override { return "Parametric EQ"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const ParametricEqParams& next) noexcept;
  struct SmoothedValue {
    float current = 0.0f;
    float target = 0.0f;
    float coef = 0.0f;
  };
  struct EqBand {
    StateVariableFilter filter{};
    SmoothedValue freq{};  // log2 Hz
    SmoothedValue q{};
    SmoothedValue gain_db{};
    SmoothedValue mix{};  // cut bands: share of the filtered signal
    FilterShape shape = FilterShape::Bell;
  };
  static constexpr std::size_t kBands = 7;

  void update_targets() noexcept;
  void control_update(float rate) noexcept;

  ParametricEqParams params_;
  std::uint64_t countdown_ = 0;
  float sample_rate_ = 48000.0f;
  SmoothedValue output_gain_{1.0f, 1.0f, 0.0f};
  std::array<EqBand, kBands> bands_{};
  bool redesign_ = true;
};

}  // namespace kivo::dsp
