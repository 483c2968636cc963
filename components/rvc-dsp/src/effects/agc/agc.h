#pragma once
// The automatic gain control ("agc"): measures the RMS level over a 300 ms sliding window and
// moves the applied gain toward the one that puts that level on target_db, limited to
// +-max_gain_db. The gain falls with attack_ms and rises with release_ms (one-pole smoothing per
// sample); while the level is at or below gate_db the gain is held.
//
// `set_params` refuses a record with max_gain_db outside 0..60, target_db or gate_db outside
// -120..12 or a negative time ("Invalid gain limit, target, gate or response time"). No live
// edits. A new rate resizes and clears the window (within room laid out at creation for 192000 Hz,
// so processing never allocates) and returns the gain to 1.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "effects/enabled_flag.h"

namespace kivo::dsp {

struct AgcParams {
  float target_db = -14.0f;
  float max_gain_db = 24.0f;
  float attack_ms = 50.0f;
  float release_ms = 500.0f;
  float gate_db = -50.0f;
};

class Agc final : public EffectWithEnabledFlag {
 public:
  Agc();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 11; }
  std::string_view type_id() const noexcept override { return "agc"; }
  std::string_view display_name() const noexcept override { return "Auto Gain Control"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  AgcParams params_;
  std::uint32_t sample_rate_ = 48000;
  std::vector<float> window_;  // squares of the last window-length input samples, circular
  double running_sum_ = 0.0;   // sum of the window; f64 so long windows accumulate without drift
  std::size_t position_ = 0;
  float gain_ = 1.0f;
};

}  // namespace kivo::dsp
