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
      fft_(kFrameSize),
      frame_(kFrameSize, 0.0f),
      spectrum_(kBins),
      phase_(kBins, 0.0f),
      magnitude_(kBins, 0.0f),
      frequency_bins_(kBins, 0.0f),
      shifted_magnitude_(kBins, 0.0f),
      shifted_frequency_(kBins, 0.0f),
      nearest_peak_(kBins, 0),
      peaks_(kBins, 0),
      next_phase_(kBins, 0.0f) {}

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

  // Analysis of the newest frame, oldest sample first.
  const std::size_t start = (input_write_ + kRingSize - kFrameSize) % kRingSize;
  const std::size_t first_part = kRingSize - start < kFrameSize ? kRingSize - start : kFrameSize;
  for (std::size_t n = 0; n < first_part; ++n) frame_[n] = input_ring_[start + n] * window_[n];
  for (std::size_t n = first_part; n < kFrameSize; ++n) frame_[n] = input_ring_[n - first_part] * window_[n];
  fft_.forward(frame_, spectrum_);
  to_polar(spectrum_, magnitude_, phase_);
  for (std::size_t k = 0; k < kBins; ++k) {
    frequency_bins_[k] = phase_[k] - analysis_phase_[k] - static_cast<float>(k) * kBinAdvance;
  }
  analysis_phase_.swap(phase_);
  principal_angles(frequency_bins_);
  for (std::size_t k = 0; k < kBins; ++k) {
    frequency_bins_[k] = static_cast<float>(k) + frequency_bins_[k] / kBinAdvance;
  }

  // Each bin moves to floor(k x ratio); bins landing together add their magnitudes and the
  // highest of them gives the frequency. A target that is no number or lies past the last bin
  // drops the bin.
  std::fill(shifted_magnitude_.begin(), shifted_magnitude_.end(), 0.0f);
  std::fill(shifted_frequency_.begin(), shifted_frequency_.end(), 0.0f);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float target = std::floor(static_cast<float>(k) * ratio);
    if (!(target >= 0.0f && target <= static_cast<float>(last_bin))) continue;
    const auto t = static_cast<std::size_t>(target);
    shifted_magnitude_[t] += magnitude_[k];
    shifted_frequency_[t] = frequency_bins_[k] * ratio;
  }

  // Nearest peak of every bin; ties go to the lower peak, and without peaks each bin is its own.
  // Between peaks a < b, bins up to (a + b) / 2 are nearer a; bins before the first peak and after
  // the last belong to it.
  std::size_t peak_count = 0;
  for (std::size_t k = 1; k < last_bin; ++k) {
    const float s = shifted_magnitude_[k];
    peaks_[peak_count] = k;
    peak_count += s > shifted_magnitude_[k - 1] && s > shifted_magnitude_[k + 1] && s > kPeakFloor ? 1 : 0;
  }
  if (peak_count == 0) {
    for (std::size_t k = 0; k < kBins; ++k) nearest_peak_[k] = k;
  } else {
    std::size_t k = 0;
    for (; k <= peaks_[0]; ++k) nearest_peak_[k] = peaks_[0];
    for (std::size_t i = 1; i < peak_count; ++i) {
      const std::size_t a = peaks_[i - 1];
      const std::size_t b = peaks_[i];
      const std::size_t middle = (a + b) / 2;
      for (; k <= middle; ++k) nearest_peak_[k] = a;
      for (; k <= b; ++k) nearest_peak_[k] = b;
    }
    for (; k < kBins; ++k) nearest_peak_[k] = peaks_[peak_count - 1];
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
}

}  // namespace kivo::dsp
