/*
 * Computes the pitch graph's inputs and the frame energies for one window, keeping them as a cache
 * for the next. The window is padded, then each frame is either computed from its own segment or
 * copied from four frames later in the cache. The phase-based rows are rebuilt from the spectra at
 * the end for the whole window. Frames must be visited in ascending order, as the copies read
 * entries that have not been overwritten yet.
 */
#include "feature_state.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::beatrice {
namespace {

// Padding of 200 puts a frame's 160 samples in the middle of its 560-sample segment. The last
// segment ends at 160 F + 400, exactly the padded length.
constexpr std::size_t kPad = 200;
constexpr std::size_t kTailStart = 256;                     // x_j[256..559] is the tail
constexpr std::size_t kTailLength = kSegmentLength - kTailStart;  // 304

void compute_frame(FeatureState& s, std::size_t frames, std::size_t j) {
  const float* x = s.padded.data() + kFrameInputSamples * j;

  // Spectrum: the plain DFT of the segment.
  for (std::size_t m = 0; m < kSegmentLength; ++m) s.spectrum_work[m] = {x[m], 0.0f};
  s.fft560.forward(s.spectrum_work);
  std::copy_n(s.spectrum_work.begin(), kSpectrumBins, s.spectra.begin() + static_cast<std::ptrdiff_t>(kSpectrumBins * j));

  // Correlation of the tail with the segment at every lag, as one circular convolution of the
  // reversed segment with the tail.
  for (std::size_t k = 0; k < kSegmentLength; ++k) s.reversed_work[k] = {x[kSegmentLength - 1 - k], 0.0f};
  for (std::size_t i = 0; i < kSegmentLength; ++i) {
    s.tail_work[i] = {i < kTailLength ? x[kTailStart + i] : 0.0f, 0.0f};
  }
  // Must run before the transform below overwrites reversed_work in place. Entry k is the energy
  // of the last k + 1 samples of the segment.
  double sum = 0.0;
  for (std::size_t k = 0; k < kSegmentLength; ++k) {
    const double v = s.reversed_work[k].real();
    sum += v * v;
    s.running_sums[k] = sum;
  }
  s.fft560.forward(s.reversed_work);
  s.fft560.forward(s.tail_work);
  // The circular product wraps only into indices 0 to 302, since the linear result ends at 862.
  // The lags read 304 to 559, so they need no extra zero padding.
  for (std::size_t b = 0; b < kSegmentLength; ++b) s.reversed_work[b] *= s.tail_work[b];
  s.fft560.inverse(s.reversed_work);
  const double tail_energy = s.running_sums[kTailLength - 1];
  for (std::size_t lag = 1; lag <= kLags; ++lag) {
    // For lag 1 this is entry 304 minus entry 0, the energy of x[255..558], which is the tail's
    // range moved back by one sample.
    const double lag_energy = s.running_sums[kTailLength - 1 + lag] - s.running_sums[lag - 1];
    const double r = s.reversed_work[kTailLength - 1 + lag].real() / static_cast<float>(kSegmentLength);
    const double d = tail_energy + lag_energy - 2.0 * r;
    // Rounding can push d slightly below zero when the two stretches match; the clamp keeps the
    // square root from giving NaN.
    s.differences[(lag - 1) * frames + j] = static_cast<float>(std::sqrt(std::max(d, 0.0) / 152.0));
  }

  double energy = 0.0;
  for (std::size_t m = 0; m < kSegmentLength; ++m) {
    const double v = static_cast<double>(s.window[m]) * static_cast<double>(x[m]);
    energy += v * v;
  }
  // The floor keeps the logarithm finite: a silent segment gives 0.5 * log10(0.001) = -1.5.
  s.energies[j] = static_cast<float>(0.5 * std::log10(std::max(energy, 0.001)));
}

}  // namespace

FeatureState::FeatureState()
    : window(kSegmentLength),
      spectrum_work(kSegmentLength),
      reversed_work(kSegmentLength),
      tail_work(kSegmentLength),
      running_sums(kSegmentLength),
      fft560(kSegmentLength) {
  for (std::size_t m = 0; m < kSegmentLength; ++m) {
    window[m] = std::sin(std::numbers::pi_v<float> * (static_cast<float>(m) + 0.5f) / static_cast<float>(kSegmentLength));
  }
}

bool compute_features(FeatureState& s, std::span<const float> input, bool reuse) {
  if (input.size() % kFrameInputSamples != 0) return false;
  const std::size_t n = input.size();
  const std::size_t frames = n / kFrameInputSamples;
  // The frame count is the row stride of the cached arrays, so a cache of another size cannot be
  // read and reuse is switched off. The first non-empty call also comes through here.
  if (s.cached_frames != frames) {
    s.spectra.assign(frames * kSpectrumBins, {});
    s.differences.assign(kLags * frames, 0.0f);
    s.energies.assign(frames, 0.0f);
    s.instfreq.assign(kInstFreqRows * frames, 0.0f);
    s.cached_frames = frames;
    reuse = false;
  }
  s.padded.resize(n + 2 * kPad);
  std::fill_n(s.padded.begin(), kPad, 0.0f);
  std::copy(input.begin(), input.end(), s.padded.begin() + static_cast<std::ptrdiff_t>(kPad));
  std::fill_n(s.padded.begin() + static_cast<std::ptrdiff_t>(kPad + n), kPad, 0.0f);

  for (std::size_t j = 0; j < frames; ++j) {
    // From j = 2 on, the segment starts at or after sample 0 (160 * 2 - 200 = 120). At the far
    // end, frame j + 4 must have ended inside the old window: with 16000 samples j = 93 ends at
    // 15880, but j = 94 would end at 16040.
    const bool copy = reuse && n >= 800 && j >= 2 && j + 4 < frames &&
                      kFrameInputSamples * j + kSegmentLength <= n + kPad &&
                      kFrameInputSamples * (j + 4) + 360 <= n;
    if (!copy) {
      compute_frame(s, frames, j);
      continue;
    }
    std::copy_n(s.spectra.begin() + static_cast<std::ptrdiff_t>(kSpectrumBins * (j + 4)), kSpectrumBins,
                s.spectra.begin() + static_cast<std::ptrdiff_t>(kSpectrumBins * j));
    for (std::size_t row = 0; row < kLags; ++row) s.differences[row * frames + j] = s.differences[row * frames + j + 4];
    s.energies[j] = s.energies[j + 4];
  }

  // These rows cannot be copied like the spectra: frame 2 may come from the cache while its
  // predecessor, frame 1, was recomputed with leading zeros, so their phase difference is new.
  for (std::size_t c = 0; c < kSpectrumBins; ++c) {
    for (std::size_t j = 0; j < frames; ++j) {
      const std::complex<float> x = s.spectra[kSpectrumBins * j + c];
      s.instfreq[c * frames + j] = std::log10(std::hypot(x.real(), x.imag()) + 0.00001f);
      if (j == 0) {
        s.instfreq[(64 + c) * frames] = 0.0f;
        s.instfreq[(128 + c) * frames] = 0.0f;
        continue;
      }
      // Multiplying by the conjugate leaves the phase advance between two frames as the angle.
      // Dividing by the magnitude stores its cosine and sine, so a quarter turn gives about 0 and
      // 1; the small constant makes silent bins 0 instead of NaN.
      const std::complex<float> p = x * std::conj(s.spectra[kSpectrumBins * (j - 1) + c]);
      const float magnitude = std::hypot(p.real(), p.imag());
      s.instfreq[(64 + c) * frames + j] = p.real() / (magnitude + 0.00001f);
      s.instfreq[(128 + c) * frames + j] = p.imag() / (magnitude + 0.00001f);
    }
  }
  return true;
}

}  // namespace kivo::beatrice
