#pragma once
// The noise gate ("noise_gate"): mutes or attenuates the signal while its level stays below a
// threshold. A detector (the input through an optional one-pole high-pass and low-pass) drives a
// peak envelope with a 5 ms decay; a five-state machine with hysteresis and hold decides whether
// the gate is open, and the applied gain moves toward 1 or toward the floor (10^(range_db / 20),
// exactly 0 for a range of 0 dB, and at most 1: a range above 0 dB acts as 1 and never amplifies)
// with the attack and release times.
//
// Every coefficient is derived from the rate given with each block, so the gate keeps no rate and
// can be called directly on any stream. Parameters are stored unchecked; a negative attack or
// release time acts as 0 (an instant move) instead of letting the gain diverge. No `set_param`
// edits; a running instance takes another one's settings (`take_params_from`) with its state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct NoiseGateParams {
  float threshold_db = -40.0f;
  float attack_ms = 1.0f;
  float release_ms = 50.0f;
  float hold_ms = 50.0f;
  float hysteresis_db = 6.0f;
  float range_db = 0.0f;
  float sidechain_hpf_hz = 200.0f;  // 0 or less: off
  float sidechain_lpf_hz = 4000.0f;  // 0 or less: off
};

class NoiseGate final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "noise_gate"; }
  std::string_view display_name() const noexcept override { return "Noise Gate"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  enum class State : std::uint8_t { kClosed = 0, kOpening = 1, kOpen = 2, kHolding = 3, kClosing = 4 };

  NoiseGateParams params_;
  std::uint64_t hold_counter_ = 0;
  float gain_ = 0.0f;
  float highpass_previous_input_ = 0.0f;
  float envelope_ = 0.0f;
  float highpass_previous_output_ = 0.0f;
  float lowpass_state_ = 0.0f;
  State state_ = State::kClosed;
};

}  // namespace kivo::dsp
