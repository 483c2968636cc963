#pragma once
// The formant-preserving pitch shifter ("pitch_v2") on the PSOLA engine. Besides a plain shift in
// semitones it moves the voice by scale steps in a key, pulls the voice's average pitch toward a
// target register, scales the intonation around the voice's own average, and shifts the formants
// independently of the pitch or lets them follow it by a fraction. Every movement glides (pitch by
// `glide_ms`, formants 30 ms, mix 20 ms); when every setting is neutral the effect fades (15 ms) to
// the dry signal delayed by the engine's latency, so it colours nothing.
//
// latency_samples() is 2 x round(rate / 100) + 5 (965 at 48000 Hz). The pitch average restarts on
// reset and on a new rate; the register pull waits for six voiced frames, jumps once to its target
// and glides afterwards. Live parameters: semitones, formant_semitones, formant_follow,
// register_strength, intonation, degrees, key, mix. `process`, `set_param` and `reset` allocate
// nothing.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "pitch/psola_shifter.h"

namespace kivo::dsp {

struct PitchV2Params {
  float semitones = 0.0f;
  float formant_semitones = 0.0f;
  float formant_follow = 0.0f;
  float register_hz = 0.0f;  // 0 switches the register pull off, else 60..600
  float register_strength = 1.0f;
  float intonation = 1.0f;
  float max_shift = 12.0f;
  float glide_ms = 40.0f;
  float transient_preserve = 1.0f;
  float mix = 1.0f;
  float interval_mode = 0.0f;
  float degrees = 0.0f;
  float key = 0.0f;
  float scale = 1.0f;
};

class PitchV2 final : public EffectWithEnabledFlag {
 public:
  PitchV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return shifter_.latency(); }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "pitch_v2"; }
  std::string_view display_name() const noexcept override { return "Pitch v2 (formant-preserving)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const PitchV2Params& next) noexcept;
  struct Glide {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
    float step() noexcept;
  };

  void update_coefficients() noexcept;
  void update_targets() noexcept;
  bool interval_active() const noexcept;
  void observe(const PitchEstimate& estimate) noexcept;

  PitchV2Params params_;
  PsolaShifter shifter_;
  std::uint32_t rate_ = 48000;
  float mean_log2_ = 0.0f;
  std::uint32_t frames_ = 0;
  float deviation_ = 0.0f;
  bool have_note_ = false;
  float current_note_ = 0.0f;
  float degree_offset_ = 0.0f;
  Glide pitch_;
  Glide formant_;
  Glide mix_;
  Glide activity_;
  bool first_block_ = true;
  bool register_primed_ = false;
};

}  // namespace kivo::dsp
