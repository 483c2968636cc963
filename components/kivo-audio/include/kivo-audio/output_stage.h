#pragma once
// The output stage: the last step before a finished block goes to the playback rings.
//
//   OutputStage stage(48000);
//   stage.process_block(output_rate, limiter_on, volume_percent, mid, side_or_empty, meters);
//   push(stage.mid_block(), stage.side_block());
//   auto [limited_blocks, max_reduction_db] = stage.take_limiter_stats();
//
// Per block it ramps the output volume (15 ms time constant) and, with the limiter switch on,
// runs a look-ahead peak limiter with a fixed ceiling of -1 dBFS (0.8912509) that also estimates
// the peaks between samples (Catmull-Rom cubic at t = 0.25, 0.5, 0.75). Its latency is
// `delay_len` = window + 1 samples, window = clamp(round(0.001 x rate) + 1, 2, 256): 50 samples
// at 48 kHz. A stereo block travels as mid and side (left = mid + side, right = mid - side); the
// side is delayed like the mid and confined to the headroom the limited mid leaves under the
// ceiling, so neither channel can exceed it.
//
// Threads: one owner at a time (the processing state keeps the stage behind its lock). Nothing
// allocates in steady state: the block buffers reserve 8192 samples, rings and delay lines are
// fixed arrays; only a longer block grows the buffers. No errors: every input is accepted,
// non-finite and subnormal results become 0.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kivo::audio {

inline constexpr float kOutputCeiling = 0.8912509f;  // 10^(-1/20), bit pattern 0x3F642905
inline constexpr std::size_t kOutputBlockReserve = 8192;
inline constexpr std::size_t kLimiterMaxWindow = 256;
inline constexpr std::size_t kLimiterDelayCapacity = 258;

// The look-ahead limiter of the output stage.
class OutputStageLimiter {
 public:
  explicit OutputStageLimiter(std::uint32_t sample_rate) noexcept;

  // One sample in, the limited sample from `delay_len` calls earlier out, within +-ceiling (a NaN
  // product stays NaN).
  float process_sample(float x) noexcept;

  std::uint64_t window() const noexcept { return window_; }
  std::uint64_t delay_len() const noexcept { return delay_len_; }
  float gain() const noexcept { return gain_; }
  float release_coeff() const noexcept { return release_coeff_; }
  float ceiling() const noexcept { return ceiling_; }

 private:
  std::array<float, kLimiterMaxWindow> gain_ring_;
  std::array<float, kLimiterMaxWindow> min_ring_;
  std::array<float, 4> history_{};
  std::uint64_t window_;
  std::uint64_t gain_pos_ = 0;
  std::uint64_t min_pos_ = 0;
  double min_sum_;
  std::array<float, kLimiterDelayCapacity> delay_{};
  std::uint64_t delay_pos_ = 0;
  std::uint64_t delay_len_;
  float ceiling_ = kOutputCeiling;
  float release_coeff_;
  float prev_isp_ = 0.0f;
  float gain_ = 1.0f;
};

// The output level meters: RMS x 10000, peak x 10000 and whether a sample reached full scale or
// was not finite. Written with plain atomic stores; readers may see two blocks' values mixed.
struct OutputMeterCells {
  std::atomic<std::uint32_t>& rms;
  std::atomic<std::uint32_t>& peak;
  std::atomic<bool>& clipped;
};

struct LimiterStats {
  std::uint64_t limited_blocks = 0;  // blocks whose smallest limiter gain fell below 0.988
  float max_reduction_db = 0.0f;     // largest block gain reduction, dB, >= 0
  friend bool operator==(const LimiterStats&, const LimiterStats&) = default;
};

class OutputStage {
 public:
  // A rate of 0 is taken as 1. Limiter off, volume 1.0.
  explicit OutputStage(std::uint32_t sample_rate);

  // Brings the stage to `sample_rate` (a change rebuilds it: statistics restart, limiter switch
  // off, then `current_volume` = volume) and to the limiter switch (a change resets the limiter
  // and the side delay and sets `current_volume` = volume). Unchanged rate and switch: nothing.
  void configure(std::uint32_t sample_rate, bool limiter_enabled, float volume) noexcept;

  // Fills `mid_block` (and, when a side signal takes part, `side_block`, always as long as the
  // mid block) with the finished block, updates the limiter statistics and writes the meters.
  // `volume_percent` is 0..400 (100 = unity). Side samples beyond the side signal's end or not
  // finite count as 0.
  void process_block(std::uint32_t sample_rate, bool limiter_enabled, std::uint32_t volume_percent,
                     std::span<const float> mid, std::optional<std::span<const float>> side,
                     const OutputMeterCells& meters);

  // Returns (limited_blocks, max_reduction_db) and zeroes both.
  LimiterStats take_limiter_stats() noexcept;

  const std::vector<float>& mid_block() const noexcept { return mid_block_; }
  const std::vector<float>& side_block() const noexcept { return side_block_; }
  const OutputStageLimiter& limiter() const noexcept { return limiter_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  float current_volume() const noexcept { return current_volume_; }
  float volume_coeff() const noexcept { return volume_coeff_; }
  bool limiter_enabled() const noexcept { return limiter_enabled_; }
  // Samples of delay the stage adds with the limiter on.
  std::uint64_t latency_frames() const noexcept { return limiter_.delay_len(); }

 private:
  void rebuild(std::uint32_t rate) noexcept;

  std::vector<float> mid_block_;
  std::vector<float> side_block_;
  OutputStageLimiter limiter_;
  std::uint64_t limited_blocks_ = 0;
  float max_reduction_db_ = 0.0f;
  std::array<float, kLimiterDelayCapacity> side_delay_{};
  std::uint64_t side_delay_pos_ = 0;
  std::uint32_t sample_rate_;
  float current_volume_ = 1.0f;
  float volume_coeff_;
  bool limiter_enabled_ = false;
};

}  // namespace kivo::audio
