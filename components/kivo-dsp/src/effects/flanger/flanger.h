#pragma once
// The flanger ("flanger"): the voice mixed with one copy of itself read from a short delay line,
// whose delay a sine LFO sweeps from 2 samples up to 2 + depth x W samples, W being delay_ms in
// samples less 2, held within the line. The copy is fed back into the line with a signed gain.
//
// Parameters are stored as given and clamped when a block is processed: depth 0..1, feedback
// -0.95..0.95; rate, delay_ms and mix are used as they are.
//
// Live edits: rate 0.05..10 Hz, depth 0..1, mix 0..1.
// A whole setting comes from another instance (`take_params_from`) with the running state kept.
//
// The line holds 1024 samples at creation (48000 Hz; longest delay 1022 samples) and
// floor(rate / 40) + 4 after the first block at another rate (1204 at 48000 Hz), which clears it
// and restarts the LFO. The room for 192000 Hz is laid out at creation, so processing never
// allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct FlangerParams {
  float rate = 0.5f;  // Hz
  float depth = 0.7f;
  float feedback = 0.5f;
  float delay_ms = 10.0f;
  float mix = 0.5f;
};

class Flanger final : public EffectWithEnabledFlag {
 public:
  Flanger();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "flanger"; }
  std::string_view display_name() const noexcept override { return "Flanger"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  FlangerParams params_;
  std::vector<float> line_;
  std::size_t write_index_ = 0;
  float phase_ = 0.0f;  // cycles
  std::uint32_t sample_rate_ = 48000;  // the line's layout
};

}  // namespace kivo::dsp
