#pragma once
// The noise gate and downward expander ("gate_v2"). A peak envelope (instant attack, 20 ms
// release) of the high-passed input opens the gate at `threshold_db` and lets it close only
// `hysteresis_db` lower, after `hold_ms`. Every 16 samples the gain computer targets 0 dB while
// open or held and otherwise the expansion curve (each dB below the threshold removes `ratio` - 1
// more, with a soft knee, at most `range_db`), smoothed with the attack time when rising and the
// release time when falling; the linear gain ramps over the 16 samples. With `lookahead_ms` the
// output is delayed so the gate opens before the sound that triggers it.
//
// Latency round(rate x lookahead_ms x 0.001) samples. The delay line is sized for 10 ms at
// 192000 Hz when the gate is built, so no rate needs a longer one while processing. A block at
// another rate, a new look-ahead or a new detector frequency clears the delay line; envelope, gain,
// hold and open state are kept. Live parameters: threshold_db, range_db.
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

struct GateV2Params {
  float threshold_db = -45.0f;
  float ratio = 4.0f;
  float range_db = 30.0f;
  float knee_db = 6.0f;
  float hysteresis_db = 4.0f;
  float attack_ms = 2.0f;
  float hold_ms = 80.0f;
  float release_ms = 150.0f;
  float sidechain_hpf_hz = 100.0f;
  float lookahead_ms = 0.0f;
};

class GateV2 final : public EffectWithEnabledFlag {
 public:
  // floor(0.01 x 192000) + 1: 10 ms of look-ahead at the highest rate.
  static constexpr std::size_t kDelayCapacity = 1921;

  GateV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return lookahead_; }
  std::uint8_t chain_order() const noexcept override { return 10; }
  std::string_view type_id() const noexcept override { return "gate_v2"; }
  std::string_view display_name() const noexcept override { return "Noise Gate / Expander v2"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

  // The gain computer's target in dB (0 open, negative attenuated) for a peak level `level_db`,
  // given whether the gate counts as open and the hold length in samples, with no hold running;
  // updates nothing.
  float target_db_for_testing(float level_db, bool open, std::uint64_t hold_length) const noexcept;

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const GateV2Params& next) noexcept;
  void prepare(float sample_rate) noexcept;
  float expansion_db(float below_db) const noexcept;
  // The target of a level at or above the threshold in use.
  float open_target_db(float level_db, std::uint64_t hold_length) const noexcept;
  void run_gain_computer(float c, std::uint64_t hold_length) noexcept;

  std::array<float, kDelayCapacity> delay_{};
  GateV2Params params_;
  std::uint64_t hold_countdown_ = 0;
  std::uint64_t countdown_ = 0;
  std::uint64_t lookahead_ = 0;
  std::uint64_t delay_position_ = 0;
  float sample_rate_ = 0.0f;
  StateVariableFilter detector_{};
  float envelope_ = 0.0f;
  float envelope_coefficient_ = 0.0f;
  float gain_change_db_ = 0.0f;
  float gain_ = 1.0f;
  float gain_step_ = 0.0f;
  bool open_ = false;
};

}  // namespace kivo::dsp
