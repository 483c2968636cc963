#pragma once
// The algorithmic room reverb ("reverb"). The voice passes a pre-delay line and an eight-tap
// early-reflection line, then eight lowpass-feedback comb filters in parallel (Schroeder, "Natural
// sounding artificial reverberation", JAES 10(3), 1962; the damped combs of Moorer, 1979) whose read
// positions wobble by 2 samples at 0.70..1.47 Hz; their mean passes four all-passes (coefficient
// 0.5) in series. A room type scales the comb delays. Latency 0.
//
// Every parameter is stored as set and limited where used: comb feedback 0.7 + 0.28 x room_size
// (0.98 above 1), damping and mix clamped to 0..1, pre-delay to the line (about 100 ms). No
// `set_param` edits; a running instance takes another one's settings (`take_params_from`) with its
// state kept.
//
// Allocation: lines are laid out at creation and again by the first block at another rate. The comb
// buffers are sized for the longest room type at that rate, so a room-type change re-lays the combs
// (silencing only them) without allocating on the audio thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/room_lines.h"

namespace kivo::dsp {

enum class ReverbRoomType : std::uint8_t { kHall = 0, kPlate = 1, kChamber = 2, kSpring = 3 };

struct ReverbParams {
  float room_size = 0.5f;
  float damping = 0.5f;
  float mix = 0.3f;  // also read from "wet"
  float predelay_ms = 20.0f;  // also read from "pre_delay_ms"
  float early_level = 0.5f;
  ReverbRoomType room_type = ReverbRoomType::kHall;
};

class Reverb final : public EffectWithEnabledFlag {
 public:
  Reverb();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "reverb"; }
  std::string_view display_name() const noexcept override { return "Reverb"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  struct Comb {
    std::vector<float> buffer;  // capacity for the longest room type; `length` slots in use
    std::size_t length = 0;     // delay + 4
    std::size_t delay = 0;
    std::size_t write = 0;
    float store = 0.0f;
    float phase = 0.0f;  // cycles, in [0, 1)
  };
  struct AllPass {
    std::vector<float> buffer;
    std::size_t position = 0;
  };

  // Sizes every line for sample_rate_ (allocates only above the highest rate) and clears them.
  void lay_out_for_rate();
  // Delays for room_type at sample_rate_, silent combs; no allocation.
  void build_combs() noexcept;

  ReverbParams params_;
  std::uint32_t sample_rate_ = 48000;
  ReverbRoomType built_room_type_ = ReverbRoomType::kHall;
  std::array<Comb, 8> combs_;
  std::array<AllPass, 4> all_passes_;
  EarlyReflections early_;
  ReverbLine predelay_;
};

}  // namespace kivo::dsp
