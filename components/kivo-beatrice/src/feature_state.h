#pragma once
// Pitch features of one analysis window, computed in the runtime before the pitch graph.
//
// Frame j of an F-frame window covers samples 160j..160j+159; its analysis segment x_j is 560
// samples of the window padded with 200 zeros on each side, from padded sample 160j. Per frame:
//   - spectrum: bins 0..63 of the 560-point DFT of x_j (no window);
//   - difference features for lags 1..256: sqrt(max(E_tail + E_lag - 2 r(lag), 0) / 152), with
//     the correlation r by FFT and the energies from running sums in double precision;
//   - energy: 0.5 log10(max(sum (w x_j)^2, 0.001)) under a sine window.
// With `reuse` (the window moved by exactly 640 samples and the previous block succeeded) frames
// whose segments lay wholly inside real samples both times are copied four frames on instead of
// computed: with F = 100, frames 2 to 93.
//
// The state is made once per bundle; work buffers and the cache are reused, so a window of the
// size in use allocates nothing. One thread at a time.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "kivo-base/complex_fft.h"

namespace kivo::beatrice {

inline constexpr std::size_t kFrameInputSamples = 160;
inline constexpr std::size_t kSegmentLength = 560;
inline constexpr std::size_t kSpectrumBins = 64;
inline constexpr std::size_t kLags = 256;
inline constexpr std::size_t kInstFreqRows = 192;

struct FeatureState {
  FeatureState();

  std::vector<float> window;  // w[m] = sin(pi (m + 0.5) / 560)
  std::vector<float> padded;
  std::vector<std::complex<float>> spectrum_work;
  std::vector<std::complex<float>> reversed_work;
  std::vector<std::complex<float>> tail_work;
  std::vector<double> running_sums;
  base::ComplexFft fft560;

  // The cache of the last window: frames x 64 spectra, 256 rows x frames differences, frames energies.
  std::vector<std::complex<float>> spectra;
  std::vector<float> differences;
  std::vector<float> energies;
  std::size_t cached_frames = 0;

  // Graph inputs built from the cache.
  std::vector<float> instfreq;  // 192 rows x frames
};

// Computes the features of `window` (frames x 160 samples; the caller checked the length) into the
// cache and builds `instfreq`. Fails only for a length that is not a multiple of 160, with
// "Beatrice input length must be divisible by 160".
bool compute_features(FeatureState& state, std::span<const float> window, bool reuse);

}  // namespace kivo::beatrice
