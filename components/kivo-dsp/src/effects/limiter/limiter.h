#pragma once
// The lookahead peak limiter ("limiter"). It delays the signal by 5 ms, tracks the largest
// magnitude of the last lookahead + 1 input samples, and scales the delayed signal so that no
// output exceeds the ceiling: the gain drops at once when a peak enters the window (before the
// peak reaches the output) and recovers with an exponential release of the peak envelope.
// latency_samples() is the lookahead: floor(0.005 x rate), at least 1 (240 at 48000 Hz).
//
// ceiling_db and release_ms are stored unchecked; release_ms acts as if clamped to 10..1000.
// No `set_param` edits; a running instance takes another one's settings (`take_params_from`) with
// its state kept. A new rate that changes the lookahead length resizes the delay line within room
// laid out at creation for 192000 Hz, so processing never allocates.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct LimiterParams {
  float ceiling_db = -0.5f;
  float release_ms = 150.0f;
};

class Limiter final : public EffectWithEnabledFlag {
 public:
  // The default limiter: -0.5 dB, 150 ms, prepared for 48000 Hz.
  Limiter();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return lookahead_; }
  std::optional<float> output_ceiling_db() const noexcept override { return params_.ceiling_db; }
  std::string_view type_id() const noexcept override { return "limiter"; }
  std::string_view display_name() const noexcept override { return "Limiter"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  // One candidate for the window maximum.
  struct Peak {
    std::uint64_t index;
    float magnitude;
  };

  // Derives the release coefficient and lookahead for the stored rate; replaces the delay line and
  // clears the history only when the lookahead length changes.
  void configure();

  LimiterParams params_;
  std::uint32_t sample_rate_ = 48000;
  std::uint64_t lookahead_ = 0;
  float release_coefficient_ = 0.0f;
  float envelope_ = 0.0f;

  std::vector<float> delay_line_;  // lookahead + 1 slots, circular
  std::uint64_t write_position_ = 0;
  std::uint64_t sample_counter_ = 0;

  // Monotonic queue (magnitudes strictly decreasing front to back) in a fixed ring of
  // lookahead + 2 entries, so that tracking the window maximum never allocates.
  std::vector<Peak> peaks_;
  std::size_t peaks_front_ = 0;
  std::size_t peaks_size_ = 0;
};

}  // namespace kivo::dsp
