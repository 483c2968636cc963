#pragma once
// The clipper ("clipper"): limits every sample to a threshold amplitude t, hard
// (clamp to -t..t) or soft (t x tanh(1.5 x / t); slope 1.5 at zero, so quiet samples are raised by
// 1.5 while loud ones approach +-t). A threshold of 0 silences the block. Stateless and
// independent of the rate; `reset` has nothing to clear.
//
// `set_params` refuses a threshold that is not finite or lies outside 0..1 ("Clipper threshold
// must be between 0 and 1"). Live edit: "threshold", accepted in 0..1.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class ClipMode : std::uint8_t { kHard = 0, kSoft = 1 };

struct ClipperParams {
  float threshold = 0.8f;  // linear amplitude
  ClipMode mode = ClipMode::kSoft;
};

class Clipper final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "clipper"; }
  std::string_view display_name() const noexcept override { return "Clipper"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override {}
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  ClipperParams params_;
};

}  // namespace kivo::dsp
