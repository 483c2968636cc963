#pragma once
// The tremolo ("tremolo"): modulates the level of the voice with a low-frequency sine, triangle or
// square wave; the gain is 1 at the wave's top and 1 - depth at its bottom. The sine starts
// half-way (gain 1 - depth / 2) and reaches 1 a quarter cycle in; the triangle rises from its
// bottom at the cycle's start to its top at the middle; the square holds 1 for the first half of
// each cycle and 1 - depth for the second. The LFO phase is kept in double precision and carries
// over from block to block; only reset restarts it. A negative rate plays the wave backwards.
//
// Parameters are stored and used as given (depth 1.5 inverts the voice at the bottom of the wave).
// Live edits: rate 0.1..20 Hz, depth 0..1. Keeps no rate; never allocates while processing.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class TremoloShape : std::uint8_t { kSine = 0, kTriangle = 1, kSquare = 2 };

struct TremoloParams {
  float rate = 5.0f;  // Hz
  float depth = 0.5f;
  TremoloShape shape = TremoloShape::kSine;
};

class Tremolo final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "tremolo"; }
  std::string_view display_name() const noexcept override { return "Tremolo"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  TremoloParams params_;
  double phase_ = 0.0;  // cycles
};

}  // namespace kivo::dsp
