#pragma once
// Pitch correction ("autotune", shown as "Pitch Correction"): pulls the voice to the nearest note
// of a scale in a key, or to the current note of a programmed melody played at a tempo.
//
// The pitch comes from a YIN detector (0.15 / 50 Hz / 800 Hz) fed sample by sample. While it
// reports a voiced note with confidence above 0.5 the target ratio is target / detected frequency,
// limited to 0.25..4; otherwise 1. The current ratio moves toward the target by
// clamp(speed, 0, 1) * 0.999 + 0.001 of the way per sample. A phase vocoder (1024-point frames,
// periodic Hann window, hop 256; Flanagan & Golden 1966, with peak phase locking after Laroche &
// Dolson 1999) moves the spectrum by the current ratio; `formant_correct` blends in the unshifted
// frame's cepstral envelope, moving energy between frequencies without making the frame louder
// than the shifted one. A frame whose ratio lies within 0.001 of 1 is passed through, so an
// undetected voice comes out unchanged. Output = wet * mix + dry * (1 - mix), the dry voice delayed
// by the same 1024 samples that latency_samples() reports.
//
// Parameters are stored as given and limited where they are used. No `set_param` edits; a running
// instance takes another one's settings (`take_params_from`) with its state kept, a melody of up to
// 64 notes into room it holds from creation on (a longer one only through `set_params`). A new rate
// re-derives the detector within room laid out at creation for 192000 Hz: processing never
// allocates.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fft/real_fft.h"
#include "helpers/enabled_flag.h"
#include "helpers/stft_frame.h"
#include "pitch/melody_note.h"
#include "pitch/scales.h"
#include "kivo-dsp/yin.h"

namespace kivo::dsp {

struct AutoTuneParams {
  float speed = 0.5f;  // 0..1: 1 follows the target at once, 0 glides slowest
  MusicalScale scale = MusicalScale::Chromatic;
  MusicalKey key = MusicalKey::C;
  float formant_correct = 0.0f;  // 0..1; 0.01 or less is off
  float mix = 1.0f;              // share of the corrected voice; not clamped
  std::vector<MelodyNote> melody;  // replaces the scale target while non-empty
  float tempo_bpm = 120.0f;        // below 30 plays as 30
};

class AutoTune final : public EffectWithEnabledFlag {
 public:
  static constexpr std::uint64_t kLatencySamples = 1024;

  // Defaults, prepared for 48000 Hz.
  AutoTune();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kLatencySamples; }
  std::string_view type_id() const noexcept override { return "autotune"; }
  std::string_view display_name() const noexcept override { return "Pitch Correction"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

  float current_ratio() const noexcept { return current_ratio_; }

 private:
  static constexpr std::size_t kFrameSize = 1024;
  static constexpr std::size_t kHop = 256;
  static constexpr std::size_t kBins = kFrameSize / 2 + 1;
  static constexpr std::size_t kRingSize = 2 * kFrameSize;

  float target_ratio(const YinEstimate& estimate) noexcept;
  void process_frame(float ratio) noexcept;

  AutoTuneParams params_;
  float sample_rate_ = 48000.0f;
  YinDetector detector_;
  float current_ratio_ = 1.0f;

  std::vector<float> input_ring_;  // kRingSize
  std::size_t input_write_ = 0;
  std::vector<float> accumulator_;  // kRingSize
  std::size_t accumulator_read_ = 0;
  std::vector<float> analysis_phases_;   // kBins
  std::vector<float> synthesis_phases_;  // kBins
  std::size_t hop_counter_ = 0;
  std::vector<float> dry_line_;  // kFrameSize
  std::size_t dry_index_ = 0;
  std::size_t melody_position_ = 0;
  float melody_step_samples_ = 0.0f;
  // The scale note the latest voiced estimate snapped to, in the key and scale it was snapped in.
  struct SnappedTarget {
    YinEstimate estimate;
    MusicalKey key = MusicalKey::C;
    MusicalScale scale = MusicalScale::Chromatic;
    float hz = 0.0f;
  };
  SnappedTarget snapped_;

  std::vector<float> window_;  // kFrameSize, periodic Hann
  RealFft fft_;
  // Frame scratch, sized once.
  std::vector<std::complex<float>> spectrum_;  // kBins
  LowQuefrencyEnvelope envelope_;             // the cepstral envelope below kEnvelopeLifter
  std::vector<float> frame_;                   // kFrameSize, the newest input, oldest first
  std::vector<float> windowed_;                // kFrameSize, windowed input, then the resynthesis
  std::vector<float> phases_;                  // kBins, analysed phases of this frame
  std::vector<float> magnitudes_;              // kBins
  std::vector<float> frequencies_;             // kBins, true frequency in bins
  std::vector<float> shifted_magnitudes_;      // kBins
  std::vector<float> shifted_frequencies_;     // kBins
  std::vector<float> unshifted_envelope_;      // kBins
  std::vector<float> shifted_envelope_;        // kBins
  std::vector<std::size_t> peaks_;             // kBins, this frame's peaks in rising order
  std::vector<float> advanced_phases_;         // kBins, each bin advanced by its own frequency
  std::vector<float> next_phases_;             // kBins
  std::vector<float> envelope_input_;          // kBins: the shifted magnitudes with the mapping's holes filled
};

}  // namespace kivo::dsp
