#pragma once
// The ducking echo ("ducking_echo"): an echo that steps back while the speaker talks. The input is
// written into a circular line of about two seconds with a fixed 3 kHz one-pole low-pass in the
// feedback path; the raw tap, times echo_level, is added to the full dry signal. An envelope
// follower on the input (attack and release time constants) pulls the echo down while it is above
// the threshold: by 1 - (1 - T / envelope) x duck_amount, deepest (1 - 0.75 x duck_amount) once the
// envelope reaches four times the threshold T.
//
// Parameters are stored as given; feedback is used clamped to 0..0.9, the others as they are. A
// negative attack or release time acts as 0 (the envelope jumps to the input level), so the
// follower stays bounded. No `set_param` edits; a running instance takes another one's settings
// (`take_params_from`) with its state kept.
//
// The line holds 96000 samples at creation (48000 Hz) and 2 x rate + 4 after the first block at
// another rate, which clears it and the follower. The room for 192000 Hz is laid out at creation,
// so processing never allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct DuckingEchoParams {
  float delay_ms = 350.0f;
  float feedback = 0.4f;
  float echo_level = 0.6f;
  float duck_amount = 0.8f;
  float duck_threshold_db = -30.0f;
  float duck_attack_ms = 5.0f;
  float duck_release_ms = 150.0f;
};

class DuckingEcho final : public EffectWithEnabledFlag {
 public:
  DuckingEcho();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "ducking_echo"; }
  std::string_view display_name() const noexcept override { return "Ducking Echo"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  DuckingEchoParams params_;
  std::vector<float> line_;
  std::size_t write_index_ = 0;
  float envelope_ = 0.0f;  // linear amplitude
  float filter_state_ = 0.0f;
  std::uint32_t sample_rate_ = 48000;  // the line's layout
};

}  // namespace kivo::dsp
