#pragma once
// The feedback-delay-network reverb ("reverb_fdn"). The voice passes a pre-delay line (at least one
// sample) and an eight-tap early-reflection line, and feeds eight delay lines whose read positions
// wobble by 4 x mod_depth samples at 0.50..1.27 Hz. The line outputs are mixed by the 8 x 8
// Sylvester Hadamard matrix scaled by 1/sqrt 8 (an orthogonal mix: J.-M. Jot and A. Chaigne,
// "Digital delay networks for designing artificial reverberators", AES 90th Convention, 1991),
// scaled by the feedback gain 0.65 + 0.32 x room_size and one-pole lowpass filtered before they are
// written back. A room type scales the line delays. Latency 0.
//
// Every parameter is stored as set and limited where used; unlike the algorithmic reverb, mix is
// not clamped (1.5 gives 1.5 x wet minus half the dry voice). No `set_param` edits; a running
// instance takes another one's settings (`take_params_from`) with its state kept.
//
// Allocation: only the first block at another rate resizes the lines. A room-type change retunes
// the delays at the next block while the tail keeps sounding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/room_lines.h"

namespace kivo::dsp {

enum class FdnRoomType : std::uint8_t { kHall = 0, kPlate = 1, kRoom = 2, kCathedral = 3 };

struct FdnReverbParams {
  float room_size = 0.5f;
  float damping = 0.4f;
  float mix = 0.3f;           // also read from "wet"
  float predelay_ms = 20.0f;  // also read from "pre_delay_ms"
  float early_level = 0.5f;
  float mod_depth = 0.3f;  // wobble of 4 x mod_depth samples
  FdnRoomType room_type = FdnRoomType::kHall;
};

class ReverbFdn final : public EffectWithEnabledFlag {
 public:
  ReverbFdn();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "reverb_fdn"; }
  std::string_view display_name() const noexcept override { return "FDN Reverb"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  struct Line {
    std::vector<float> buffer;
    std::size_t write = 0;
    std::size_t delay = 0;  // samples
    float store = 0.0f;
    float phase = 0.0f;  // cycles, in [0, 1)
  };

  // Delays for room_type at sample_rate_; keeps the contents of the lines.
  void tune_delays() noexcept;

  FdnReverbParams params_;
  std::uint32_t sample_rate_ = 48000;
  FdnRoomType built_room_type_ = FdnRoomType::kHall;
  std::array<Line, 8> lines_;
  EarlyReflections early_;
  ReverbLine predelay_;
};

}  // namespace kivo::dsp
