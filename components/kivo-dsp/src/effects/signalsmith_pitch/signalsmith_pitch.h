#pragma once
// The spectral pitch and formant shifter ("signalsmith_pitch", shown as "Signalsmith Pitch"):
// moves the pitch by `semitones` and, independently, the formants by `formant_semitones`, through
// a `SpectralShifter` configured for one channel at the current rate and `window_ms`, and mixes the
// result with the dry voice delayed by the shifter's latency: out = wet * mix + dry * (1 - mix).
// The shifter is fed in chunks of at most 256 samples. latency_samples() is the shifter's latency
// (3840 at 48000 Hz and 80 ms) and changes whenever it is configured anew.
//
// `set_params` gives every absent field its default (not its current value) and refuses a value
// that is not finite or lies outside its range with "<key> must be between <lo> and <hi>"; a new
// window configures the shifter at once, refused with "Signalsmith could not allocate processing
// state" when that fails. Rates outside 8000..192000 Hz, a failed configuration or a failed chunk
// give silence, never unprocessed input; once failed, the effect stays silent until a successful
// `reset` or window change. No `set_param` edits: a running instance takes another one's settings
// (`take_params_from`), keeping its state, unless the window differs (which allocates).
//
// `set_sample_rate` configures the shifter for a new rate ahead of time, as chains do before the
// first block at it; only a block at a rate nobody prepared configures it inside `process`, which
// allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/stft_shifter.h"

namespace kivo::dsp {

struct SignalsmithPitchParams {
  float semitones = 0.0f;          // -24..24
  float formant_semitones = 0.0f;  // -12..12
  bool preserve_formants = true;
  float mix = 1.0f;        // 0..1, wet share
  float window_ms = 80.0f;  // 20..120 ms
};

class SignalsmithPitch final : public EffectWithEnabledFlag {
 public:
  // Defaults, configured for 48000 Hz and 80 ms. Stops the program with "Signalsmith
  // initialization" when the shifter cannot be created.
  SignalsmithPitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return dry_ring_.size(); }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "signalsmith_pitch"; }
  std::string_view display_name() const noexcept override { return "Signalsmith Pitch"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  // Configures the shifter for the rate; nothing for the current rate or one outside
  // 8000..192000 Hz. A failed configuration leaves the effect silent, as in `process`.
  void set_sample_rate(std::uint32_t sample_rate) override;

  std::uint32_t configured_rate() const noexcept { return shifter_->sample_rate(); }
  const SpectralShifter& shifter() const noexcept { return *shifter_; }

 private:
  // Creates a shifter for the rate and window and, on success, replaces the current one and the
  // dry ring and clears the failed flag; false (nothing changed) when it cannot be created.
  bool configure(std::uint32_t sample_rate, float window_ms);

  SignalsmithPitchParams params_;
  std::unique_ptr<SpectralShifter> shifter_;
  std::vector<float> dry_ring_;  // latency samples
  std::size_t dry_index_ = 0;
  bool is_failed_ = false;
  std::array<float, SpectralShifter::kMaxChunkSamples> chunk_in_{};
  std::array<float, SpectralShifter::kMaxChunkSamples> chunk_out_{};
};

}  // namespace kivo::dsp
