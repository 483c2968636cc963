#pragma once
// A spectral pitch and formant shifter for one mono stream, with the five operations the
// "signalsmith_pitch" effect relies on: create, latency, process, reset and destroy.
//
//   auto shifter = SpectralShifter::create(48000, 80.0f);       // control thread; null: no memory
//   shifter->process(in, out, 7.0f, 0.0f, true);                 // audio thread, n <= 256
//
// Layout: block B = floor(rate * window_ms * 0.001) samples (in single precision), interval
// H = floor(B / 4) samples; an FFT of the smallest power of two N >= B, the block zero-padded.
// Every H input samples the newest B samples are analysed under a periodic Hann window; each
// bin's true frequency comes from its phase advance since the previous frame (phase vocoder,
// Flanagan & Golden 1966). The spectrum is moved by the transposition ratio: bins are mapped onto
// floor(k * ratio) when lowering and spread from floor(j / ratio) when raising, so a partial keeps
// its level within a few dB and no holes open. Phases advance at the moved frequencies at spectral
// peaks and are locked to them in between (peak phase locking after Laroche & Dolson 1999, each
// bin given the phase of its peak's partial under a window centred in the block), and the frame
// is windowed again and overlap-added. Formants: the analysed frame's spectral envelope E (real
// cepstrum liftered to quefrencies below 1 ms) is divided out of the moved spectrum as
// E(k / ratio) and put back as E(k / formant_factor) while formants are preserved, or
// E(k / (ratio * formant_factor)) while they move with the pitch; the gain this applies to a bin
// is limited to +-24 dB (so a pure tone moved with its formants kept comes out quieter). With no
// transposition and no formant move a frame passes through unchanged.
//
// Latency: exactly B samples (3840 at 48000 Hz and 80 ms): every input sample leaves B samples
// later. Frames are computed whole on the sample that completes an interval; the work is not
// spread across calls.
//
// Threads: one at a time. `process` and `reset` allocate nothing and never throw.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fft/real_fft.h"

namespace kivo::dsp {

class SpectralShifter {
 public:
  static constexpr std::size_t kMaxChunkSamples = 256;

  // A shifter configured for the rate and window, or null when its state cannot be allocated or
  // the block would be shorter than 4 samples.
  static std::unique_ptr<SpectralShifter> create(std::uint32_t sample_rate, float window_ms) noexcept;

  // Throws std::bad_alloc; `create` is the non-throwing entry. block_samples >= 4.
  SpectralShifter(std::uint32_t sample_rate, std::size_t block_samples);

  // The delay from input to output of `process`, in samples.
  std::uint64_t latency() const noexcept { return block_; }

  // Turns exactly n = input.size() samples into n output samples with the transposition
  // `semitones`, the formant factor 2^(formant_semitones / 12) and whether formants stay in place
  // against the transposition. False, with nothing written or consumed, when n > 256 or the
  // output's size differs.
  bool process(std::span<const float> input, std::span<float> output, float semitones, float formant_semitones,
               bool preserve_formants) noexcept;

  // Clears the history; keeps the configuration. Always succeeds.
  bool reset() noexcept;

  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::size_t block_samples() const noexcept { return block_; }
  std::size_t interval_samples() const noexcept { return interval_; }

 private:
  void process_frame(float ratio, float formant_factor, bool preserve_formants) noexcept;
  // E at the fractional bin `position` by linear interpolation; the last bin's value beyond it.
  float envelope_at(float position) const noexcept;
  // Adds sample(i) for i < block_ into the accumulator from out_start on, around its end.
  template <class Sample>
  void overlap_add(std::size_t out_start, Sample&& sample) noexcept;

  std::uint32_t sample_rate_;
  std::size_t block_;
  std::size_t interval_;
  std::size_t fft_size_;
  std::size_t bins_;
  std::size_t lifter_;           // quefrencies kept on each side, in samples
  float radians_per_bin_;        // expected phase advance per interval of bin 1: 2 pi H / N
  float lobe_phase_step_;        // phase step between neighbouring bins of a centred partial: pi B / N
  float pass_through_scale_;     // 1 / (sum of squared windows over one interval)

  std::vector<float> input_ring_;  // fft_size_
  std::size_t input_write_ = 0;
  std::vector<float> accumulator_;  // 2 * fft_size_
  std::size_t accumulator_read_ = 0;
  std::size_t interval_counter_ = 0;
  std::vector<float> analysis_phases_;   // bins_
  std::vector<float> synthesis_phases_;  // bins_

  std::vector<float> window_;  // block_, periodic Hann
  RealFft fft_;
  // Frame scratch, sized once.
  std::vector<float> padded_;                  // fft_size_, windowed block, then the resynthesis
  std::vector<std::complex<float>> spectrum_;  // bins_
  std::vector<std::complex<float>> cepstrum_bins_;  // bins_
  std::vector<float> cepstrum_;                // fft_size_
  std::vector<float> phases_;                  // bins_, analysed phases of this frame
  std::vector<float> frame_;                   // block_
  std::vector<float> magnitudes_;              // bins_
  std::vector<float> frequencies_;             // bins_, true frequency in bins
  std::vector<float> envelope_;                // bins_
  std::vector<float> moved_magnitudes_;        // bins_
  std::vector<float> moved_frequencies_;       // bins_
  std::vector<std::uint8_t> is_peak_;          // bins_
};

}  // namespace kivo::dsp
