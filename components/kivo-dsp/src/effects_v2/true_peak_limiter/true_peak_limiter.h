#pragma once
// The true-peak limiter ("true_peak_limiter"), also the graph's output limiter. It estimates each
// sample's true peak from the sample and three 4x-oversampled points between samples (12-tap
// polyphase phases of a 49-tap Kaiser low-pass, beta 7), turns peaks above the ceiling into gain
// targets, takes the minimum target over the last L + 1 samples and averages it over L samples, so
// the gain has ramped down by the time the peak leaves the L + 6 sample delay; the gain then
// recovers with a one-pole release. A final clamp holds the ceiling where the estimate falls short.
//
// Latency L + 6 samples, L = round(lookahead_ms x 0.001 x rate) within 1..2048 (78 at the defaults
// and 48000 Hz). Every buffer has room for the longest lookahead, so nothing allocates after
// construction. A block at another rate and a change of `lookahead_ms` clear the signal state; a
// new ceiling, release or input gain applies without a reset. No live parameters.
//
// Parameters refused outside: ceiling_db -24..0, lookahead_ms 0.5..5, release_ms 5..2000,
// input_gain_db -24..24.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct TruePeakLimiterParams {
  float ceiling_db = -1.0f;
  float lookahead_ms = 1.5f;
  float release_ms = 80.0f;
  float input_gain_db = 0.0f;
};

class TruePeakLimiter final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxLookahead = 2048;

  // The default limiter prepared for 48000 Hz.
  TruePeakLimiter();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return lookahead_ + kPhaseDelay; }
  std::optional<float> output_ceiling_db() const noexcept override { return params_.ceiling_db; }
  std::uint8_t chain_order() const noexcept override { return 71; }
  std::string_view type_id() const noexcept override { return "true_peak_limiter"; }
  std::string_view display_name() const noexcept override { return "True-Peak Limiter"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const TruePeakLimiterParams& next) noexcept;
  static constexpr std::size_t kTaps = 12;      // per phase
  static constexpr std::size_t kPhaseDelay = 6;  // the centre of the 49-tap filter, in input samples
  static constexpr std::size_t kDelayCapacity = kMaxLookahead + 7;
  static constexpr std::size_t kQueueCapacity = kMaxLookahead + 2;
  static constexpr std::size_t kAverageCapacity = kMaxLookahead + 1;

  // L and the release coefficient for the stored rate and parameters.
  void derive() noexcept;

  TruePeakLimiterParams params_;
  float sample_rate_ = 48000.0f;
  std::uint64_t lookahead_ = 0;
  float release_coefficient_ = 0.0f;
  std::array<std::array<float, kTaps>, 3> phases_{};

  // The last 12 gained inputs twice over; [position, position + 12) reads x[n], x[n-1], ...
  std::array<float, 2 * kTaps> history_{};
  std::size_t history_position_ = 0;
  std::array<float, kDelayCapacity> delay_{};
  std::size_t delay_position_ = 0;
  // Monotonic queue of (target gain, sample number) for the sliding minimum.
  std::array<float, kQueueCapacity> queue_gain_{};
  std::array<std::uint64_t, kQueueCapacity> queue_index_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_tail_ = 0;
  std::array<float, kAverageCapacity> average_{};
  std::size_t average_position_ = 0;
  double average_sum_ = 0.0;
  std::uint64_t sample_counter_ = 0;
  float gain_ = 1.0f;
};

}  // namespace kivo::dsp
