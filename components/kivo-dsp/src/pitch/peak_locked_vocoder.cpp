#include "pitch/peak_locked_vocoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fft/polar.h"
#include "helpers/stft_frame.h"

namespace kivo::dsp {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * kPi;
// Expected phase advance per bin and hop: 2 pi x hop / frame size.
constexpr float kBinAdvance = kTwoPi * static_cast<float>(PeakLockedVocoder::kHop) /
                              static_cast<float>(PeakLockedVocoder::kFrameSize);
constexpr float kOverlapAddScale = 1.0f / 6144.0f;
constexpr float kPeakFloor = 1e-10f;

}  // namespace

PeakLockedVocoder::PeakLockedVocoder()
    : input_ring_(kRingSize, 0.0f),
      accumulator_(kRingSize, 0.0f),
      analysis_phase_(kBins, 0.0f),
      synthesis_phase_(kBins, 0.0f),
      window_(periodic_hann(kFrameSize)),
      slope_window_(kFrameSize, 0.0f),
      slope_spectrum_(kBins),
      fft_(kFrameSize),
      frame_(kFrameSize, 0.0f),
      spectrum_(kBins),
      phase_(kBins, 0.0f),
      magnitude_(kBins, 0.0f),
      frequency_bins_(kBins, 0.0f),
      shifted_magnitude_(kBins, 0.0f),
      shifted_frequency_(kBins, 0.0f),
      source_peak_(kBins, 0),
      largest_share_(kBins, 0.0f),
      nearest_peak_(kBins, 0),
      peaks_(kBins, 0),
      next_phase_(kBins, 0.0f) {
  // The periodic Hann window's derivative per sample: 0.5 (1 - cos(2 pi n / N)) gives
  // (pi / N) sin(2 pi n / N).
  for (std::size_t n = 0; n < kFrameSize; ++n) {
    const float angle = kTwoPi * static_cast<float>(n) / static_cast<float>(kFrameSize);
    slope_window_[n] = kPi / static_cast<float>(kFrameSize) * std::sin(angle);
  }
}

PeakLockedVocoder::Step PeakLockedVocoder::process_sample(float x, float ratio) noexcept {
  input_ring_[input_write_] = x;
  input_write_ = (input_write_ + 1) % kRingSize;
  Step step;
  if (++hop_counter_ >= kHop) {
    hop_counter_ = 0;
    process_frame(ratio);
    step.is_frame_done = true;
  }
  step.wet = accumulator_[accumulator_read_];
  accumulator_[accumulator_read_] = 0.0f;
  accumulator_read_ = (accumulator_read_ + 1) % kRingSize;
  return step;
}

void PeakLockedVocoder::process_frame(float ratio) noexcept {
  constexpr std::size_t last_bin = kBins - 1;
  constexpr std::size_t frames_to_fill = kFrameSize / kHop;

  // The frames whose window reaches back before the reset hold the voice cut off by the silence
  // the reset left: their phases tell no frequency, and resynthesised from them the voice a new
  // or reset instance meets comes in several dB loud or soft, by its phase. They are not heard;
  // the first whole frame stands in for them (below).
  if (frames_since_reset_ < frames_to_fill) ++frames_since_reset_;
  const bool is_first_whole = frames_since_reset_ == frames_to_fill && !is_primed_;
  if (frames_since_reset_ < frames_to_fill) return;

  // Analysis of the newest frame, oldest sample first.
  const std::size_t start = (input_write_ + kRingSize - kFrameSize) % kRingSize;
  const std::size_t first_part = kRingSize - start < kFrameSize ? kRingSize - start : kFrameSize;
  for (std::size_t n = 0; n < first_part; ++n) frame_[n] = input_ring_[start + n] * window_[n];
  for (std::size_t n = first_part; n < kFrameSize; ++n) frame_[n] = input_ring_[n - first_part] * window_[n];
  fft_.forward(frame_, spectrum_);
  to_polar(spectrum_, magnitude_, phase_);
  if (is_first_whole) {
    // No whole frame before it to measure a phase advance against: each bin's frequency from the
    // frame alone, by reassignment with the window's derivative (Auger & Flandrin, "Improving the
    // readability of time-frequency and time-scale representations by the reassignment method",
    // IEEE Trans. Signal Process. 43(5), 1995): k - Im(X_dw / X_w) N / (2 pi).
    for (std::size_t n = 0; n < first_part; ++n) frame_[n] = input_ring_[start + n] * slope_window_[n];
    for (std::size_t n = first_part; n < kFrameSize; ++n) frame_[n] = input_ring_[n - first_part] * slope_window_[n];
    fft_.forward(frame_, slope_spectrum_);
    for (std::size_t k = 0; k < kBins; ++k) {
      const std::complex<float> x = spectrum_[k];
      const float power = std::norm(x);
      const float slope = power > 0.0f ? (slope_spectrum_[k] * std::conj(x)).imag() / power : 0.0f;
      frequency_bins_[k] = static_cast<float>(k) - slope * static_cast<float>(kFrameSize) / kTwoPi;
    }
    analysis_phase_.swap(phase_);
  } else {
    for (std::size_t k = 0; k < kBins; ++k) {
      frequency_bins_[k] = phase_[k] - analysis_phase_[k] - static_cast<float>(k) * kBinAdvance;
    }
    analysis_phase_.swap(phase_);
    principal_angles(frequency_bins_);
    for (std::size_t k = 0; k < kBins; ++k) {
      frequency_bins_[k] = static_cast<float>(k) + frequency_bins_[k] / kBinAdvance;
    }
  }

  // Peaks of the analysed spectrum: bins over the floor, over the bin below and not under the bin
  // above (of two equal bins the lower is the peak). Every bin belongs to its nearest peak; ties
  // go to the lower peak, and without peaks each bin is its own. Between peaks a < b, bins up to
  // (a + b) / 2 are nearer a; bins before the first peak and after the last belong to it.
  std::size_t peak_count = 0;
  for (std::size_t k = 1; k < last_bin; ++k) {
    const float m = magnitude_[k];
    if (m > kPeakFloor && m > magnitude_[k - 1] && m >= magnitude_[k + 1]) peaks_[peak_count++] = k;
  }
  if (peak_count == 0) {
    for (std::size_t k = 0; k < kBins; ++k) source_peak_[k] = k;
  } else {
    std::size_t k = 0;
    for (; k <= peaks_[0]; ++k) source_peak_[k] = peaks_[0];
    for (std::size_t i = 1; i < peak_count; ++i) {
      const std::size_t a = peaks_[i - 1];
      const std::size_t b = peaks_[i];
      const std::size_t middle = (a + b) / 2;
      for (; k <= middle; ++k) source_peak_[k] = a;
      for (; k <= b; ++k) source_peak_[k] = b;
    }
    for (; k < kBins; ++k) source_peak_[k] = peaks_[peak_count - 1];
  }

  // Each peak moves with the bins around it by the whole number of bins nearest to its frequency
  // times (ratio - 1), so its lobe keeps the shape and width the window gave it, and with them
  // its level and its phase relation to the peak. Moved bin by bin to floor(k x ratio), a lobe
  // shifted up spreads over bins with empty bins between, which the locked phases turn into a
  // frame that dips at its centre (up to 6 dB lost), and one shifted down piles neighbours onto
  // one bin (up to 1.7 dB gained). The frequency a peak moves by is held within half a bin of its
  // own: a side lobe measures the frequency of the tone it belongs to, several bins off, and from
  // the phase advance only up to 4 bins either way, so it would land elsewhere in the first frame
  // than in the ones after. Where moved regions overlap (a shift down brings peaks closer), their
  // magnitudes add and a bin keeps the phase of the region that gives it the most. A bin moved
  // past either end, or by no number, is dropped.
  std::fill(shifted_magnitude_.begin(), shifted_magnitude_.end(), 0.0f);
  std::fill(shifted_frequency_.begin(), shifted_frequency_.end(), 0.0f);
  std::fill(largest_share_.begin(), largest_share_.end(), 0.0f);
  for (std::size_t k = 0; k < kBins; ++k) nearest_peak_[k] = k;
  std::size_t p = kBins;  // the peak of the bins before k, whose move and target are these
  float move = 0.0f;
  float peak_target = 0.0f;
  for (std::size_t k = 0; k < kBins; ++k) {
    if (source_peak_[k] != p) {
      p = source_peak_[k];
      const float peak_bin = static_cast<float>(p);
      move = std::round(std::clamp(frequency_bins_[p], peak_bin - 0.5f, peak_bin + 0.5f) * (ratio - 1.0f));
      peak_target = peak_bin + move;
    }
    const float target = static_cast<float>(k) + move;
    if (!(target >= 0.0f && target <= static_cast<float>(last_bin))) continue;
    const auto t = static_cast<std::size_t>(target);
    shifted_magnitude_[t] += magnitude_[k];
    if (!(magnitude_[k] > largest_share_[t])) continue;
    largest_share_[t] = magnitude_[k];
    shifted_frequency_[t] = frequency_bins_[k] * ratio;
    // A peak moved past an end leaves the bins still inside to themselves.
    nearest_peak_[t] = peak_target >= 0.0f && peak_target <= static_cast<float>(last_bin)
                           ? static_cast<std::size_t>(peak_target)
                           : t;
  }
  // A bin whose peak's own bin another region outweighs runs on by its own frequency.
  for (std::size_t k = 0; k < kBins; ++k) {
    const std::size_t p = nearest_peak_[k];
    if (nearest_peak_[p] != p) nearest_peak_[k] = k;
  }

  // Synthesis phases from the previous frame's: a peak advances by its own frequency, the bins
  // around it keep their phase relation to it (alternating by pi per bin under a Hann window).
  for (std::size_t k = 0; k < kBins; ++k) {
    const std::size_t p = nearest_peak_[k];
    float theta = synthesis_phase_[p] + shifted_frequency_[p] * kBinAdvance;
    if (p != k) theta += (static_cast<float>(k) - static_cast<float>(p)) * kPi;
    next_phase_[k] = theta;
  }
  positive_angles(next_phase_);
  synthesis_phase_.swap(next_phase_);

  from_polar(shifted_magnitude_, synthesis_phase_, spectrum_);
  fft_.inverse(spectrum_, frame_);

  const std::size_t out_start = (accumulator_read_ + 1) % kRingSize;
  const std::size_t out_first = kRingSize - out_start < kFrameSize ? kRingSize - out_start : kFrameSize;
  for (std::size_t n = 0; n < out_first; ++n) accumulator_[out_start + n] += frame_[n] * window_[n] * kOverlapAddScale;
  for (std::size_t n = out_first; n < kFrameSize; ++n) {
    accumulator_[n - out_first] += frame_[n] * window_[n] * kOverlapAddScale;
  }
  if (!is_first_whole) return;
  is_primed_ = true;

  // The frames not heard, as the first whole frame would have been i hops earlier: its shifted
  // spectrum with every peak's phase taken back by i hops of its frequency (the bins locked to a
  // peak keep their relation to it). Of each, the part not yet played joins the output, so that
  // the first 1792 samples after the latency get the weight of all eight overlapping frames and
  // the voice comes in at its level from the first sample.
  for (std::size_t i = 1; i < frames_to_fill; ++i) {
    const float hops = static_cast<float>(i);
    for (std::size_t k = 0; k < kBins; ++k) {
      const std::size_t p = nearest_peak_[k];
      phase_[k] = synthesis_phase_[k] - hops * shifted_frequency_[p] * kBinAdvance;
    }
    positive_angles(phase_);
    from_polar(shifted_magnitude_, phase_, spectrum_);
    fft_.inverse(spectrum_, frame_);
    // The earlier frame's region starts i hops before this one's; its samples before the read
    // position are gone.
    const std::size_t skip = i * kHop - 1;
    const std::size_t region = (out_start + kRingSize - i * kHop) % kRingSize;
    for (std::size_t n = skip; n < kFrameSize; ++n) {
      accumulator_[(region + n) % kRingSize] += frame_[n] * window_[n] * kOverlapAddScale;
    }
  }
}

void PeakLockedVocoder::reset() noexcept {
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(analysis_phase_.begin(), analysis_phase_.end(), 0.0f);
  std::fill(synthesis_phase_.begin(), synthesis_phase_.end(), 0.0f);
  std::fill(magnitude_.begin(), magnitude_.end(), 0.0f);
  input_write_ = 0;
  accumulator_read_ = 0;
  hop_counter_ = 0;
  frames_since_reset_ = 0;
  is_primed_ = false;
}

}  // namespace kivo::dsp
