#pragma once
// The robotifier ("robotifier"): ring modulation. Every sample is multiplied by a free-running
// carrier (sine, square or sawtooth; square and sawtooth are not band-limited) at `frequency` Hz,
// blended with the plain voice by `depth` and the result again by `mix`:
//   wet = c x depth + x (1 - depth),  out = wet mix + x (1 - mix).
// The carrier phase runs on across blocks, rate changes and frequency changes; only reset
// restarts it. Keeps no rate; latency 0; never allocates.
//
// Live edits: frequency 20..2000 Hz, depth 0..1, mix 0..1 (bounds included). `set_params` stores
// every value unchecked; a negative frequency runs the phase backwards within (-1, 0].

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class RobotifierCarrier : std::uint8_t { kSine = 0, kSquare = 1, kSawtooth = 2 };

struct RobotifierParams {
  float frequency = 150.0f;  // Hz
  float depth = 0.8f;
  float mix = 0.7f;
  RobotifierCarrier carrier_type = RobotifierCarrier::kSine;
};

class Robotifier final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "robotifier"; }
  std::string_view display_name() const noexcept override { return "Robotifier"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override { phase_ = 0.0f; }
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  RobotifierParams params_;
  float phase_ = 0.0f;  // cycles
};

}  // namespace kivo::dsp
