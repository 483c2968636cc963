#pragma once
// Pitch correction ("autotune_v2") on the PSOLA engine: pulls a voice to the notes of a key and
// scale, or to the notes sung on the optional side input "guide". At every new analysis frame of
// the engine's tracker (voiced and locked) it decides a target note and a correction in
// semitones; the correction glides there with `retune_ms` (jumps below 0.5 ms) and drives the
// engine sample by sample. The key is set by hand or, with `auto_key`, estimated from the singing.
//
// latency_samples() is 2 x round(rate / 100) + 5 (965 at 48000 Hz). Live parameters: key,
// retune_ms, humanize, amount, formant_semitones, note_hold, mix. `process`,
// `process_with_side_input`, `set_param` and `reset` allocate nothing.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "pitch/f0_tracker.h"
#include "pitch/psola_shifter.h"
#include "kivo-dsp/music_notes.h"

namespace kivo::dsp {

struct AutotuneV2Params {
  float key = 0.0f;
  float scale = 0.0f;
  float retune_ms = 40.0f;
  float humanize = 0.0f;
  float amount = 1.0f;
  float formant_semitones = 0.0f;
  float transient_preserve = 1.0f;
  float mix = 1.0f;
  float note_hold = 0.2f;
  float auto_key = 0.0f;
};

class AutotuneV2 final : public EffectWithEnabledFlag {
 public:
  AutotuneV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  void process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> guide,
                               std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return shifter_.latency(); }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "autotune_v2"; }
  std::string_view display_name() const noexcept override { return "Pitch Correction v2"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const std::string_view> side_input_names() const noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

  // The target note of the last decision (0 = none) and the correction it asks for, semitones.
  float held_note() const noexcept { return held_note_; }
  float correction_target() const noexcept { return correction_target_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const AutotuneV2Params& next) noexcept;
  void process_block(std::span<float> samples, const float* guide, std::uint32_t sample_rate) noexcept;
  void update_derived() noexcept;
  void decide_note(const PitchEstimate& estimate) noexcept;

  AutotuneV2Params params_;
  PsolaShifter shifter_;
  KeyEstimator key_estimator_;
  std::optional<std::int32_t> chosen_key_;
  F0Tracker guide_tracker_{48000.0f};
  float guide_note_ = 0.0f;
  float correction_ = 0.0f;
  float correction_target_ = 0.0f;
  float retune_coefficient_ = 0.0f;
  float smoothed_note_ = 0.0f;
  float held_note_ = 0.0f;
  float mix_current_ = 1.0f;
  float mix_target_ = 1.0f;
  float mix_coefficient_ = 0.0f;
  std::uint32_t rate_ = 48000;
  bool first_block_ = true;
  bool guide_present_ = false;
};

}  // namespace kivo::dsp
