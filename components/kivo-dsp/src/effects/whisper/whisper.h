#pragma once
// The whisper ("whisper"): turns the voice into a whisper in the short-time spectrum. Every 256
// samples the newest 1024 samples (periodic Hann window) are analysed; each bin's magnitude moves,
// by intensity (0..1), from the voice's towards a noise magnitude: the frame's cepstrally smoothed
// spectral envelope (35 quefrencies kept) weighted by 0.3 rising to 0.3 + 0.7 x breathiness at the
// top bin. Above half intensity the phases are blended towards random ones, fully random at 1. The
// frame is resynthesised and overlap-added (scale 1/1536). A consonant onset (mean positive
// spectral flux above 0.05) sets an onset weight that decays by 0.995 per sample and blends the dry
// voice back in by weight x preserve_consonants. The dry voice is delayed by the same 1024 samples:
// latency_samples() is 1024 at every rate.
//
// Parameters are stored as set and limited where used. No `set_param` edits; a running instance
// takes another one's settings (`take_params_from`) with its state kept. Everything, FFT plans
// included, is made at creation: processing never allocates, not even at a rate change, which
// only clears the history.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fft/complex_fft.h"
#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct WhisperParams {
  float intensity = 0.8f;
  float breathiness = 0.6f;
  float preserve_consonants = 0.5f;
  float mix = 1.0f;
};

class Whisper final : public EffectWithEnabledFlag {
 public:
  Whisper();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kFrameSize; }
  std::string_view type_id() const noexcept override { return "whisper"; }
  std::string_view display_name() const noexcept override { return "Whisper"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kFrameSize = 1024;
  static constexpr std::size_t kHop = 256;
  static constexpr std::size_t kBins = kFrameSize / 2 + 1;
  static constexpr std::size_t kRingSize = 2 * kFrameSize;
  static constexpr std::uint32_t kSeed = 0xCAFEBABE;

  // intensity g in 0..1, tilt t = 0.7 x breathiness in 0..0.7.
  void process_frame(float intensity, float tilt) noexcept;

  WhisperParams params_;
  float sample_rate_ = 48000.0f;

  std::vector<float> input_ring_;  // kRingSize
  std::size_t input_write_ = 0;
  std::vector<float> dry_line_;  // kFrameSize
  std::size_t dry_index_ = 0;
  std::vector<float> accumulator_;  // kRingSize
  std::size_t accumulator_read_ = 0;
  std::size_t hop_counter_ = 0;
  std::vector<float> previous_magnitude_;  // kBins
  float onset_weight_ = 0.0f;
  Xorshift32 random_{kSeed};

  std::vector<float> window_;  // kFrameSize
  ComplexFft fft_{kFrameSize};
  // Frame scratch, sized once.
  std::vector<std::complex<float>> spectrum_;  // kFrameSize
  std::vector<std::complex<float>> cepstrum_;  // kFrameSize
  std::vector<float> magnitude_;               // kBins
  std::vector<float> phase_;                   // kBins
  std::vector<float> envelope_;                // kBins
};

}  // namespace kivo::dsp
