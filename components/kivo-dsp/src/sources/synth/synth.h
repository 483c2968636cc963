#pragma once
// The synth source ("synth"): a band-limited chord of up to eight voices built from intervals
// above a base pitch, which is a fixed root or the speaker's pitch snapped to a key and scale
// (continuously with hysteresis, or held once per phrase). Each voice is a PolyBLEP sawtooth, a
// pulse or a seven-oscillator supersaw; waveform 3 is white noise alone. A noise layer, a
// low-pass brightness filter and a smoothed gain follow. The input block is read only for pitch
// following and then replaced.
//
//   auto synth = kivo::dsp::create_source("synth");
//   synth->set_params(Value{{"follow", 1}, {"scale", 2}, {"key", 9}});  // follow the voice in A minor
//   synth->process(block, 48000);
//
// A live edit (`set_param`) recomputes only what depends on the edited value and leaves the pitch
// tracker running, so controls that move a parameter every few samples do not stop the following;
// a rate change and `set_params` prepare the tracker afresh. `reset` keeps phases, the noise
// generator and the gains; the next block starts exactly on the targets.
//
// `process`, `reset` and `set_param` neither allocate nor lock; `set_params` allocates and runs
// off the audio thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"
#include "helpers/xorshift.h"
#include "pitch/f0_tracker.h"

namespace kivo::dsp {

struct SynthParams {
  float waveform = 2.0f;  // rounded: 0 sawtooth, 1 pulse, 2 supersaw, 3 white noise
  std::vector<float> notes{0.0f, 7.0f, 12.0f};  // semitones (or scale steps) above the base
  float root_hz = 110.0f;
  float follow = 0.0f;
  float follow_octave = 0.0f;
  float follow_hold = 0.0f;
  float key = 0.0f;
  float scale = 1.0f;
  float diatonic = 0.0f;
  float detune_cents = 14.0f;
  float pulse_width = 0.5f;
  float brightness_hz = 9000.0f;
  float noise = 0.0f;
  float glide_ms = 25.0f;
  float gain_db = 0.0f;
};

class SynthSource final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxVoices = 8;
  static constexpr std::size_t kOscillators = 7;  // supersaw; the last one is the centre

  SynthSource() noexcept;

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "synth"; }
  std::string_view display_name() const noexcept override { return "Synth source (band-limited)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  bool is_source() const noexcept override { return true; }
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

  // The voices' target pitches (MIDI note numbers), the sounding ones first.
  std::span<const float> targets_for_testing() const noexcept { return {targets_.data(), voice_count()}; }
  std::span<const float> pitches_for_testing() const noexcept { return {current_.data(), voice_count()}; }
  const StateVariableFilter& filter_for_testing() const noexcept { return filter_; }

 private:
  std::size_t voice_count() const noexcept { return interval_count_ == 0 ? 1 : interval_count_; }
  void configure(std::uint32_t sample_rate) noexcept;
  void tune_output_filter() noexcept;
  void update_voice_targets(const float* trigger) noexcept;
  float snap_to_scale(float note) const noexcept;
  void follow_estimate(float f0_hz, bool voiced) noexcept;
  float oscillators(float detune, std::uint64_t waveform) noexcept;

  SynthParams params_;
  std::array<float, kMaxVoices> intervals_{};
  std::size_t interval_count_ = 0;
  std::array<float, kMaxVoices> current_{};
  std::array<float, kMaxVoices> targets_{};
  float glide_coefficient_ = 0.0f;
  std::array<std::array<float, kOscillators>, kMaxVoices> phases_{};
  std::array<float, kMaxVoices> second_phases_{};

  bool followed_valid_ = false;
  float followed_ = 0.0f;
  std::array<float, 6> capture_{};
  std::size_t capture_count_ = 0;
  bool captured_ = false;
  std::uint32_t unvoiced_run_ = 0;
  F0Tracker tracker_;

  StateVariableFilter filter_{};
  float gain_ = 1.0f;
  float gain_target_ = 1.0f;
  float gain_coefficient_ = 0.0f;
  Xorshift32 noise_{2154382600u};
  std::uint32_t sample_rate_ = 48000;
  bool snap_ = true;
};

}  // namespace kivo::dsp
