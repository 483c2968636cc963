#pragma once
// The streaming phase vocoder with peak phase locking that the pitch shift and the double pitch
// share: frames of 2048 samples every 256 samples, periodic Hann window for analysis and
// synthesis; each spectral peak (a bin over the one below and not under the one above) moves with
// the bins nearest to it by the whole number of bins nearest to its frequency times (ratio - 1),
// so that its lobe keeps its shape and the voice its level at every shift, its measured
// frequency scaled by the ratio, and the phases of the bins around it locked to it (Laroche & Dolson,
// "Improved phase vocoder time-scale modification of audio", IEEE Trans. Speech Audio Process.
// 7(3), 1999), and overlap-add at 1/6144 (frame size times 3, the sum of the squared windows at
// this hop), which restores unit gain.
//
//   PeakLockedVocoder vocoder;                        // allocates, off the audio thread
//   const auto step = vocoder.process_sample(x, 2.0f);
//   if (step.is_frame_done) use(vocoder.magnitudes());
//   out = step.wet;                                   // x shifted up an octave, 2048 samples late
//
// Frame and hop are in samples whatever the sample rate, so the shifted signal lags its input by
// 2048 samples at every rate. Frames come every 256 samples; those whose window reaches back before
// construction or reset are neither analysed nor heard: the first whole frame, 2048 samples in,
// takes each bin's frequency from itself (by reassignment) and also stands in for the seven
// overlapping frames before it, so that a voice the instance meets already running comes out at
// its level from the first sample after the latency, whatever its phase.
// A ratio that is infinite, NaN or so large that no bin finds a place gives silence; it never
// gives a non-finite sample. One thread at a time; `process_sample` and `reset` allocate nothing.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "fft/real_fft.h"

namespace kivo::dsp {

class PeakLockedVocoder {
 public:
  static constexpr std::size_t kFrameSize = 2048;
  static constexpr std::size_t kHop = 256;
  static constexpr std::size_t kBins = kFrameSize / 2 + 1;
  static constexpr std::size_t kLatencySamples = kFrameSize;

  struct Step {
    float wet = 0.0f;            // the shifted signal at this sample's time
    bool is_frame_done = false;  // a frame was analysed while taking this sample
  };

  PeakLockedVocoder();

  // Takes one input sample; `ratio` is the frequency factor (2 for an octave up).
  Step process_sample(float x, float ratio) noexcept;

  // Analysed magnitudes of bins 0..1024 of the latest frame (zero before the first whole one).
  std::span<const float> magnitudes() const noexcept { return magnitude_; }

  // Zeroes the rings, indices, hop counter and both phase lists; keeps window and plans.
  void reset() noexcept;

 private:
  static constexpr std::size_t kRingSize = 2 * kFrameSize;

  void process_frame(float ratio) noexcept;

  std::vector<float> input_ring_;  // kRingSize; only the newest kFrameSize samples are read
  std::size_t input_write_ = 0;
  std::vector<float> accumulator_;  // kRingSize, overlap-added output
  std::size_t accumulator_read_ = 0;
  std::size_t hop_counter_ = 0;
  std::size_t frames_since_reset_ = 0;  // frames made since construction or reset, up to 8
  bool is_primed_ = false;              // the first whole frame has stood in for those before it
  std::vector<float> analysis_phase_;   // kBins, radians, of the previous frame
  std::vector<float> synthesis_phase_;  // kBins, radians in [0, 2 pi)

  std::vector<float> window_;  // kFrameSize, periodic Hann
  std::vector<float> slope_window_;                  // kFrameSize, the window's derivative per sample
  std::vector<std::complex<float>> slope_spectrum_;  // kBins
  RealFft fft_;
  // Frame scratch, sized once.
  std::vector<float> frame_;                   // kFrameSize, windowed input, then the resynthesis
  std::vector<std::complex<float>> spectrum_;  // kBins
  std::vector<float> phase_;                   // kBins, analysed phases of this frame
  std::vector<float> magnitude_;               // kBins
  std::vector<float> frequency_bins_;          // kBins, measured frequency in bins
  std::vector<float> shifted_magnitude_;       // kBins
  std::vector<float> shifted_frequency_;       // kBins, in bins
  std::vector<std::size_t> source_peak_;       // kBins, the analysed peak each bin belongs to
  std::vector<float> largest_share_;           // kBins, the largest magnitude moved to each bin
  std::vector<std::size_t> nearest_peak_;      // kBins, the moved peak each moved bin is locked to
  std::vector<std::size_t> peaks_;             // kBins, the peaks of this frame in rising order
  std::vector<float> next_phase_;              // kBins
};

}  // namespace kivo::dsp
