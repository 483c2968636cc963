#pragma once
// The loudness normaliser ("loudness_normalizer"). It measures momentary loudness as ITU-R BS.1770
// does (K-weighting, 400 ms windows updated every 100 ms), keeps a gated running estimate of the
// integrated loudness (absolute gate `gate_lufs`, relative gate 10 LU below the estimate; a plain
// mean for its first 10 x `window_s` blocks, then exponential with `window_s`), and steers a gain
// toward `target_lufs` within +`max_gain_db` / -`max_cut_db`, gliding in dB with `smoothing_ms`.
// The gain holds at 0 dB until 400 ms were measured, a block passed the gate and `settle_s` of
// gated signal went by.
//
// No latency, no live parameters. A block at another rate re-derives the filters and clears the
// measurement and the gain.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/cookbook_f64.h"
#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct LoudnessParams {
  float target_lufs = -18.0f;
  float max_gain_db = 12.0f;
  float max_cut_db = 12.0f;
  float window_s = 3.0f;
  float gate_lufs = -50.0f;
  float smoothing_ms = 400.0f;
  float settle_s = 0.0f;
};

class LoudnessNormalizer final : public EffectWithEnabledFlag {
 public:
  LoudnessNormalizer();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 70; }
  std::string_view type_id() const noexcept override { return "loudness_normalizer"; }
  std::string_view display_name() const noexcept override { return "Loudness Normaliser"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

  float gain_db() const noexcept { return gain_db_; }
  float target_gain_db() const noexcept { return target_gain_db_; }
  std::uint64_t block_length() const noexcept { return block_length_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const LoudnessParams& next) noexcept;
  void derive(float sample_rate) noexcept;
  void end_block() noexcept;

  LoudnessParams params_;
  std::array<double, 4> powers_{};
  std::size_t power_position_ = 0;
  std::size_t powers_filled_ = 0;
  std::uint64_t block_length_ = 0;
  std::uint64_t block_count_ = 0;
  double block_sum_ = 0.0;
  double integrated_ = 0.0;
  bool has_integrated_ = false;
  std::uint32_t integrated_blocks_ = 0;
  std::uint32_t gated_blocks_ = 0;
  float sample_rate_ = 0.0f;
  SectionCoefficients shelf_{};
  SectionCoefficients high_pass_{};
  FlushedSection shelf_state_{};
  FlushedSection high_pass_state_{};
  float gain_db_ = 0.0f;
  float target_gain_db_ = 0.0f;
  float smoothing_ = 0.0f;
};

}  // namespace kivo::dsp
