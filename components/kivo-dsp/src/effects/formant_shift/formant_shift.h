#pragma once
// The formant shift ("formant_shift"): moves the formants of a mono voice by shift_semitones while
// the pitch stays. Every 256 samples a 1024-point frame (periodic Hann window) is analysed; its
// spectral envelope is estimated by cepstral smoothing, with a lifter that follows half the pitch
// period from a YIN detector, smoothed over frames, and stretched along the frequency axis by
// r = 2^(shift / 12); the frame is resynthesised from the warped envelope, the analysed excitation
// and the analysed phases, and overlap-added. The dry voice is delayed by the same 1024 samples, so
// latency_samples() is 1024 whatever the parameters; a shift below 0.01 semitone in size outputs
// the delayed dry voice while the analysis keeps running. A changed shift glides and crossfades at
// that edge as the pitch shifters do (pitch/shift_glide.h), so a knob turned through no shift
// makes no click.
//
// A new or reset instance counts its frames from the first sound it meets. The three whose window
// reaches back before that sound are not heard, so the voice fades in under the first whole
// frame's window within 768 samples after the latency; until the pitch detector first calls the
// voice voiced, the lifter follows the first whole frame's own period (its autocorrelation) and
// each frame sets the envelope alone. A running instance is untouched by this.
//
// Live edits: "shift_semitones" in -12..12, "mix" in 0..1. `set_params` stores both unchecked.
// A new rate re-derives the pitch detector within room laid out at creation for 192000 Hz, so
// processing never allocates.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fft/real_fft.h"
#include "helpers/enabled_flag.h"
#include "kivo-dsp/yin.h"
#include "pitch/shift_glide.h"

namespace kivo::dsp {

struct FormantShiftParams {
  float shift_semitones = 0.0f;
  float mix = 1.0f;
};

class FormantShift final : public EffectWithEnabledFlag {
 public:
  // Without a gain limit the analysed envelope is replaced by the warped one. With a limit
  // (spectral correction) each bin's magnitude is instead scaled by warped / analysed envelope,
  // clamped to 0..limit; the formant-preserving pitch effect embeds an instance that way.
  explicit FormantShift(std::optional<float> correction_gain_limit = std::nullopt);

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kFrameSize; }
  std::string_view type_id() const noexcept override { return "formant_shift"; }
  std::string_view display_name() const noexcept override { return "Formant Shift"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  static constexpr std::size_t kFrameSize = 1024;
  static constexpr std::size_t kHop = 256;
  static constexpr std::size_t kBins = kFrameSize / 2 + 1;
  static constexpr std::size_t kRingSize = 2 * kFrameSize;

  void process_frame(float ratio) noexcept;
  // The pitch period in samples of the frame analysed into magnitude_, between the shortest period
  // the pitch detector examines (the rate over 800 Hz) and half the frame; 0 for a frame without
  // one. Uses spectrum_ and cepstrum_ as scratch.
  float frame_period() noexcept;

  FormantShiftParams params_;
  std::optional<float> correction_gain_limit_;
  float sample_rate_ = 48000.0f;
  float lifter_cutoff_;  // quefrency in samples
  YinDetector pitch_;
  ShiftGlide glide_;

  std::vector<float> input_ring_;  // kRingSize; only the newest kFrameSize samples are read
  std::size_t input_write_ = 0;
  std::vector<float> accumulator_;  // kRingSize, overlap-added output
  std::size_t accumulator_read_ = 0;
  std::vector<float> dry_line_;  // kFrameSize
  std::size_t dry_index_ = 0;
  std::vector<float> envelope_;  // kBins, linear magnitude, smoothed over frames
  std::size_t hop_counter_ = 0;
  bool has_sound_ = false;          // a sample other than 0 since construction or reset
  std::size_t frames_heard_ = 0;    // frames since the first sound, up to kFrameSize / kHop
  std::size_t seeding_frames_ = 0;  // whole frames that set the envelope alone; past the limit, none
  float start_lifter_cutoff_ = 0.0f;  // from the first whole frame's period until the detector's call; 0: none

  std::vector<float> window_;  // kFrameSize, periodic Hann
  std::vector<float> window_correlation_;  // kFrameSize / 2 + 1, the window's circular autocorrelation, 1 at lag 0
  RealFft fft_;
  // Frame scratch, sized once.
  std::vector<float> frame_;                   // kFrameSize, windowed input, then the resynthesis
  std::vector<std::complex<float>> spectrum_;  // kBins
  std::vector<float> cepstrum_;                // kFrameSize
  std::vector<float> magnitude_;               // kBins
  std::vector<float> phase_;                   // kBins
  std::vector<float> resynthesis_magnitude_;   // kBins
};

}  // namespace kivo::dsp
