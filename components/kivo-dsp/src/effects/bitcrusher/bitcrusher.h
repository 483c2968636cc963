#pragma once
// The bitcrusher ("bitcrusher"): lowers the sample rate and the word length. A one-pole low-pass at
// 0.45 x rate / downsample Hz (off for downsample up to 1.5) feeds a sample-and-hold whose period is
// downsample samples (at least 1, fractional remainders carried), varied at random by up to
// +-30 % x jitter per hold; each held value is quantised to 2^bit_depth steps per unit (depth
// 1..16) with triangular dither of +-1 step, optional white noise of peak 0.15 x noise_floor is
// added, and mix blends with the dry signal. Values are stored as given; the clamps apply while
// processing.
//
// Random values come from one xorshift generator seeded 0x12345678, drawn per sample in the order
// jitter, dither (two, at each hold), noise, each only when it applies. `reset` clears the hold,
// the filter and reseeds. The coefficient follows each block's rate; nothing is rebuilt.
// Live edits: "mix" and "noise_floor", accepted in 0..1.
// A whole setting comes from another instance (`take_params_from`) with the running state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct BitcrusherParams {
  float bit_depth = 8.0f;   // bits
  float downsample = 4.0f;  // hold period in samples
  float jitter = 0.0f;      // 0..1
  float mix = 0.7f;         // wet share
  float noise_floor = 0.0f;
};

class Bitcrusher final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "bitcrusher"; }
  std::string_view display_name() const noexcept override { return "Bitcrusher"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  static constexpr std::uint32_t kNoiseSeed = 0x12345678;

  BitcrusherParams params_;
  float held_ = 0.0f;
  float counter_ = 0.0f;  // samples since the last hold, with the fractional remainder
  float filter_ = 0.0f;
  Xorshift32 random_{kNoiseSeed};
};

}  // namespace kivo::dsp
