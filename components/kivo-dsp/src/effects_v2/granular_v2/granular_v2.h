#pragma once
// The granular cloud ("granular_v2"). The voice is captured into a ring of about two seconds;
// grains start at random intervals (on average `density` per second, each interval 0.5..1.5 times
// the mean), read the recent past at a random extra distance of up to `spread_ms` behind the write
// point, transposed by `pitch` plus a random spread, backwards with probability `reverse`, shaped by
// a Hann window and read with the Catmull-Rom cubic. At most 48 grains sound at once; their sum is
// scaled for the expected overlap (gliding over 50 ms) and mixed with the dry voice (30 ms glide).
// With `freeze` at 0.5 or above, capturing stops once the input has been loud (above about
// -45 dBFS) for grain_ms + spread_ms, and the cloud keeps cycling over the frozen material.
//
// No latency, no live parameters. The random generator (xorshift, seed 0x51ED2701) runs on across
// resets, so two runs after a reset differ. A block at a new rate empties the ring and silences
// every grain; the ring is allocated at creation for the largest rate (524288 samples), so no block
// allocates. `process` and `reset` allocate nothing.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct GranularV2Params {
  float grain_ms = 80.0f;
  float density = 25.0f;
  float spread_ms = 120.0f;
  float pitch = 0.0f;
  float pitch_spread = 0.0f;
  float reverse = 0.0f;
  float freeze = 0.0f;
  float mix = 0.5f;
};

class GranularV2 final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxGrains = 48;
  static constexpr std::uint32_t kSeed = 0x51ED2701;

  GranularV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 60; }
  std::string_view type_id() const noexcept override { return "granular_v2"; }
  std::string_view display_name() const noexcept override { return "Granular Cloud v2"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

  // Grains sounding after the last sample processed.
  std::size_t active_grains() const noexcept;
  // Capture-ring length at the prepared rate.
  std::size_t capture_length() const noexcept { return mask_ + 1; }
  bool is_frozen() const noexcept { return is_frozen_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const GranularV2Params& next) noexcept;
  struct GrainSlot {
    double position = 0.0;
    double step = 0.0;
    float age = 0.0f;
    float length = 0.0f;
    bool is_active = false;
  };

  void prepare(std::uint32_t sample_rate) noexcept;
  void clear_running() noexcept;
  float uniform() noexcept;
  void try_start_grain(float rate) noexcept;

  std::vector<float> capture_;  // 524288 samples; the first mask_ + 1 are in use
  std::array<GrainSlot, kMaxGrains> grains_{};
  GranularV2Params params_;
  std::size_t mask_ = 0;
  std::uint64_t write_ = 0;
  std::uint64_t captured_ = 0;
  std::int64_t activity_ = 0;
  std::uint32_t sample_rate_ = 0;
  float countdown_ = 0.0f;
  Xorshift32 random_{kSeed};
  float power_ = 0.0f;
  float mix_ = 0.5f;
  float mix_target_ = 0.5f;
  float mix_coefficient_ = 0.0f;
  float norm_ = 1.0f;
  float norm_target_ = 1.0f;
  float norm_coefficient_ = 0.0f;
  bool is_frozen_ = false;
  bool is_snap_pending_ = true;
};

}  // namespace kivo::dsp
