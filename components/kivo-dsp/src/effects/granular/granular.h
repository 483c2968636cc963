#pragma once
// The granular freeze ("granular"). The input is recorded without pause into a ring of 96000
// samples and passes through unchanged. While `freeze` is on, the most recent grain_ms of audio
// (64..96000 samples, once that much has been recorded since the first sample above 1e-7 in
// magnitude) is captured as a grain and looped: the loop plays grain positions F..B at pitch_ratio
// speed (0.25..4), forwards or backwards, and during the last F samples of each pass crossfades the
// grain's start in, so the seam is continuous (F = crossfade x B, crossfade 0.01..0.5). stutter_rate
// gates the loop on for the first half of each cycle; scatter (0..1) draws at every turn of the loop
// a jump of up to 30 % of the grain and a pitch and level wobble of up to +-scatter / 2, from a
// 32-bit xorshift generator seeded 0xDEADBEEF. The loop is mixed with the live input by `mix`
// (not clamped). Switching `freeze` off passes the input again; the next freeze captures anew.
//
// Parameters are stored as set and limited at each block. No `set_param` edits (a running instance
// takes another one's settings, `take_params_from`); latency 0. Both 96000-
// sample lists are laid out at creation, so processing never allocates; a capture copies up to
// 96000 samples within one sample step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct GranularParams {
  float grain_ms = 100.0f;
  bool freeze = false;
  float crossfade = 0.1f;
  float stutter_rate = 0.0f;  // Hz
  bool reverse = false;
  float pitch_ratio = 1.0f;
  float scatter = 0.0f;
  float mix = 1.0f;
};

class Granular final : public EffectWithEnabledFlag {
 public:
  Granular();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "granular"; }
  std::string_view display_name() const noexcept override { return "Granular Freeze"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kRingSamples = 96000;
  static constexpr std::uint32_t kSeed = 0xDEADBEEF;

  // Linear interpolation inside the grain at position p (0 <= p), wrapping at the grain length.
  float read_grain(float position) const noexcept;
  // Draws the jump and the wobbles of the next turn of the loop.
  void draw_turn(float scatter) noexcept;

  GranularParams params_;
  float sample_rate_ = 48000.0f;

  std::vector<float> ring_;  // kRingSamples
  std::size_t write_ = 0;
  std::size_t recorded_ = 0;  // since the first sample above the threshold, at most kRingSamples
  std::vector<float> grain_;  // kRingSamples; the first grain_length_ hold the grain
  std::size_t grain_length_ = 4800;
  bool is_frozen_ = false;

  float read_position_ = 0.0f;  // samples into the loop
  float stutter_phase_ = 0.0f;  // cycles
  float pitch_wobble_ = 0.0f;
  float level_wobble_ = 0.0f;
  std::size_t jump_ = 0;  // samples
  Xorshift32 random_{kSeed};
};

}  // namespace kivo::dsp
