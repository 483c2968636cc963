#pragma once
// The speech leveler ("leveler"), an automatic gain control for speech. It measures the level
// behind an 80 Hz high-pass (20 ms mean square), tells speech from background with a gate above a
// noise floor that falls fast and rises 3 dB per second, and moves its gain only while speech is
// present (and for `hold_ms` after it), so pauses never pump noise up. An optional fast start
// measures the first 60 ms of speech and glides close to the right gain; while the speech time is
// below `fast_start_ms` the time constants are three times shorter. A ceiling limiter without
// look-ahead (instant down, 80 ms up) protects the output unless `ceiling_db` is 0.
//
// Control ticks every 16 samples; the linear gain ramps between them. No latency, no live
// parameters. A block at another rate re-derives the coefficients and keeps every state. The
// speech-level estimate carries into a rebuilt chain (`export_carried_state`, in dB).
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct LevelerParams {
  float target_db = -20.0f;
  float max_gain_db = 18.0f;
  float max_cut_db = 18.0f;
  float attack_ms = 60.0f;
  float release_ms = 600.0f;
  float gate_db = -55.0f;
  float gate_margin_db = 10.0f;
  float hold_ms = 150.0f;
  float ceiling_db = -1.0f;
  float fast_start_ms = 0.0f;
};

class Leveler final : public EffectWithEnabledFlag {
 public:
  Leveler();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 11; }
  std::string_view type_id() const noexcept override { return "leveler"; }
  std::string_view display_name() const noexcept override { return "Leveler (speech AGC)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

  // The speech level `target_db` - gain, once 300 ms of speech have been heard and no fast-start
  // approach runs; none otherwise.
  std::optional<float> export_carried_state() const noexcept override;
  // Starts from the level of a previous leveler (its export), unless the value is not finite or
  // this leveler has already heard speech: the gain becomes target_db - level within the limits
  // and the fast start counts as done.
  void import_carried_state(float level_db) noexcept override;

  float gain_db() const noexcept { return gain_db_; }

 private:
  struct BlockValues {
    float tick_ms;
    float floor_rise_db;
    float approach_coefficient;
    std::uint64_t hold_length;
  };

  void derive(float sample_rate) noexcept;
  void control_tick(const BlockValues& block) noexcept;
  void approach(const BlockValues& block) noexcept;

  LevelerParams params_;
  bool approaching_ = false;
  float approach_target_db_ = 0.0f;
  std::uint64_t hold_countdown_ = 0;
  std::uint64_t countdown_ = 0;
  float sample_rate_ = 0.0f;
  StateVariableFilter detector_{};
  float mean_square_ = 0.0f;
  float mean_square_coefficient_ = 0.0f;
  float noise_floor_db_ = -70.0f;
  float gain_db_ = 0.0f;
  float gain_ = 1.0f;
  float gain_step_ = 0.0f;
  float ceiling_gain_ = 1.0f;
  float ceiling_release_ = 0.0f;
  float speech_ms_ = 0.0f;
  float fast_start_sum_ = 0.0f;
  std::uint32_t fast_start_count_ = 0;
  float too_quiet_ms_ = 0.0f;
  bool was_active_ = false;
  bool fast_start_done_ = false;
};

}  // namespace kivo::dsp
