#pragma once
// The phaser ("phaser"): the voice through a chain of 2 to 8 identical first-order all-pass
// stages, (-a + z^-1) / (1 - a z^-1), whose common break frequency an LFO sweeps from 300 Hz up to
// 300 + depth x 2700 Hz; the chain's output is fed back to its input and mixed with the dry voice.
// The LFO is a sine, a triangle, or a sample-and-hold that draws a new pseudo-random value (32-bit
// xorshift, seed 0xABCD1234, restarted by reset) at the first sample of each LFO cycle.
//
// Parameters are stored as given and clamped when a block is processed: depth 0..1, feedback
// -0.95..0.95, stages 2..8; rate and mix are used as they are. A negative rate plays the LFO
// backwards. A change of stages keeps every stage's memory.
//
// Live edits: rate 0.05..10 Hz, depth 0..1, mix 0..1.
// A whole setting comes from another instance (`take_params_from`) with the running state kept.
//
// Coefficients come from the rate passed with each block, so the phaser keeps no rate and never
// allocates while processing.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

enum class PhaserLfoShape : std::uint8_t { kSine = 0, kTriangle = 1, kSampleHold = 2 };

struct PhaserParams {
  float rate = 0.5f;  // Hz
  float depth = 0.7f;
  float feedback = 0.5f;
  float mix = 0.5f;
  std::uint32_t stages = 4;
  PhaserLfoShape lfo_shape = PhaserLfoShape::kSine;
};

class Phaser final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxStages = 8;

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "phaser"; }
  std::string_view display_name() const noexcept override { return "Phaser"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  static constexpr std::uint32_t kSeed = 0xABCD1234;

  PhaserParams params_;
  std::array<float, kMaxStages> stage_states_{};
  float phase_ = 0.0f;  // cycles
  float last_output_ = 0.0f;
  float held_ = 0.0f;  // sample-and-hold value, 0..1
  Xorshift32 random_{kSeed};
};

}  // namespace kivo::dsp
