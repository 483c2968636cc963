#pragma once
// The granular pitch shift ("pitch_shift_g"): two grains of `grain_ms`, half a grain apart, read a
// delay buffer with delays that change linearly over each grain's life so that each plays the
// buffer at f = 2^(semitones / 12) times the input speed. Grains fade in and out with square-root
// ramps over the fraction crossfade_ms / grain_ms (limited to 0.05..0.49) and are normalised by the
// sum of their weights. When a grain starts its delay is nudged, within +-3 ms, to the offset whose
// waveform correlates best (above 0.3) with the other grain, so the new grain joins in phase.
//
// The dry voice is delayed by the grains' base delay Db = max(grain, 3 ms + |1 - f| x grain / 2 +
// 3 samples); latency_samples() is Db rounded (4800 at 48 kHz with the defaults), so it changes with
// the parameters and the rate.
//
// A shift changed while the voice plays is taken by each grain as it starts (where its weight is
// zero), with the base delay that goes with it, so the pitch set is heard within one grain; the
// dry voice's delay moves to a changed base delay by at most 1/16 sample per sample, and crossing
// the 0.01-semitone edge crossfades between the grains and the dry voice over 10 ms
// (`ShiftGlide`). latency_samples() is that of the settings set. The first block after creation or
// `reset` starts at the settings set.
//
// `set_params` needs `semitones` and refuses |semitones| > 24, grain_ms outside 10..200,
// crossfade_ms outside 0..200 or mix outside 0..1 with "Invalid granular pitch, grain duration,
// crossfade or mix". No `set_param` edits: a running instance takes another one's settings
// (`take_params_from`) as from `set_params`, keeping its state. A rate change resizes the buffer
// (0.7 s plus 4 samples) within room laid out at creation for 192000 Hz, so processing never
// allocates.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/shift_glide.h"

namespace kivo::dsp {

struct GranularPitchParams {
  float semitones = 0.0f;
  float grain_ms = 100.0f;
  float crossfade_ms = 50.0f;
  float mix = 1.0f;
};

class GranularPitch final : public EffectWithEnabledFlag {
 public:
  GranularPitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override;
  std::string_view type_id() const noexcept override { return "pitch_shift_g"; }
  std::string_view display_name() const noexcept override { return "Granular Pitch Shift"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  // Resizes the buffer for the stored rate and clears the history.
  void configure();
  float base_delay(float semitones) const noexcept;  // Db, samples, at the stored grain and rate
  // Position of the newest sample minus `delay` (clamped to the buffer), read between samples.
  float read_behind(float newest, float delay) const noexcept;
  // Offset for a starting grain of nominal delay `delay` against the other grain at `other_delay`.
  float alignment(float newest, float delay, float other_delay) const noexcept;

  GranularPitchParams params_;
  float sample_rate_ = 48000.0f;
  std::vector<float> buffer_;
  std::size_t write_ = 0;
  float phase_a_ = 0.0f;  // 0 <= v < 1 over a grain
  float phase_b_ = 0.5f;
  float offset_a_ = 0.0f;  // samples, found when the grain last started
  float offset_b_ = 0.0f;
  // Each grain's delay fall over its life and its base delay, samples, from the settings of when
  // it started.
  float sweep_a_ = 0.0f;
  float sweep_b_ = 0.0f;
  float base_a_ = 0.0f;
  float base_b_ = 0.0f;
  float dry_delay_ = 0.0f;        // samples, moving toward the base delay of the settings
  bool are_grains_set_ = false;  // false until the first block after creation or a reset
  ShiftGlide glide_;             // only its crossfade at the no-shift edge is heard
};

}  // namespace kivo::dsp
