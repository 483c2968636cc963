#include "pitch/stft_shifter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numbers>

#include "fft/polar.h"
#include "helpers/level_math.h"
#include "helpers/stft_frame.h"

namespace kivo::dsp {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr std::size_t kMinBlockSamples = 4;
constexpr float kUnchanged = 1e-4f;  // ratios within this of 1 count as no change
constexpr float kMagnitudeFloor = 1e-10f;
constexpr float kMaxEnvelopeGain = 16.0f;  // 24 dB
constexpr float kLifterSeconds = 0.001f;

}  // namespace

std::unique_ptr<SpectralShifter> SpectralShifter::create(std::uint32_t sample_rate, float window_ms) noexcept {
  const std::uint64_t block = count_from_float(static_cast<float>(sample_rate) * window_ms * 0.001f);
  if (block < kMinBlockSamples || block > (std::uint64_t{1} << 30)) return nullptr;
  try {
    return std::make_unique<SpectralShifter>(sample_rate, static_cast<std::size_t>(block));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

SpectralShifter::SpectralShifter(std::uint32_t sample_rate, std::size_t block_samples)
    : sample_rate_(sample_rate),
      block_(block_samples),
      interval_(block_samples / 4),
      fft_size_(std::bit_ceil(block_samples)),
      bins_(fft_size_ / 2 + 1),
      lifter_(std::max<std::size_t>(
          1, std::min<std::size_t>(count_from_float(static_cast<float>(sample_rate) * kLifterSeconds), fft_size_ / 4))),
      radians_per_bin_(kTwoPi * static_cast<float>(interval_) / static_cast<float>(fft_size_)),
      lobe_phase_step_(std::numbers::pi_v<float> * static_cast<float>(block_samples) / static_cast<float>(fft_size_)),
      input_ring_(fft_size_, 0.0f),
      accumulator_(2 * fft_size_, 0.0f),
      analysis_phases_(bins_, 0.0f),
      synthesis_phases_(bins_, 0.0f),
      window_(periodic_hann(block_samples)),
      fft_(fft_size_),
      padded_(fft_size_, 0.0f),
      spectrum_(bins_),
      cepstrum_bins_(bins_),
      cepstrum_(fft_size_, 0.0f),
      phases_(bins_, 0.0f),
      frame_(block_samples, 0.0f),
      magnitudes_(bins_, 0.0f),
      frequencies_(bins_, 0.0f),
      envelope_(bins_, 0.0f),
      moved_magnitudes_(bins_, 0.0f),
      moved_frequencies_(bins_, 0.0f),
      is_peak_(bins_, 0) {
  float squares = 0.0f;
  for (const float w : window_) squares += w * w;
  pass_through_scale_ = static_cast<float>(interval_) / squares;
}

bool SpectralShifter::reset() noexcept {
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(analysis_phases_.begin(), analysis_phases_.end(), 0.0f);
  std::fill(synthesis_phases_.begin(), synthesis_phases_.end(), 0.0f);
  input_write_ = 0;
  accumulator_read_ = 0;
  interval_counter_ = 0;
  return true;
}

bool SpectralShifter::process(std::span<const float> input, std::span<float> output, float semitones,
                              float formant_semitones, bool preserve_formants) noexcept {
  if (input.size() > kMaxChunkSamples || output.size() != input.size()) return false;
  const float ratio = std::exp2(semitones / 12.0f);
  const float formant_factor = std::exp2(formant_semitones / 12.0f);
  const std::size_t ring = input_ring_.size();
  const std::size_t accumulator_size = accumulator_.size();
  for (std::size_t n = 0; n < input.size(); ++n) {
    input_ring_[input_write_] = input[n];
    if (++input_write_ == ring) input_write_ = 0;
    if (++interval_counter_ >= interval_) {
      interval_counter_ = 0;
      process_frame(ratio, formant_factor, preserve_formants);
    }
    output[n] = accumulator_[accumulator_read_];
    accumulator_[accumulator_read_] = 0.0f;
    if (++accumulator_read_ == accumulator_size) accumulator_read_ = 0;
  }
  return true;
}

// Inlined into the frame's envelope loop, its only caller.
[[gnu::always_inline]] inline float SpectralShifter::envelope_at(float position) const noexcept {
  const std::size_t last = bins_ - 1;
  if (!(position < static_cast<float>(last))) return envelope_[last];
  const auto i = static_cast<std::size_t>(position);
  const float f = position - static_cast<float>(i);
  return (1.0f - f) * envelope_[i] + f * envelope_[i + 1];
}

void SpectralShifter::process_frame(float ratio, float formant_factor, bool preserve_formants) noexcept {
  const std::size_t ring = input_ring_.size();
  // Output of this frame starts with the sample after the one about to be read.
  const std::size_t out_start = accumulator_read_ + 1;
  const std::size_t start = (input_write_ + ring - block_) % ring;
  const std::size_t first_part = std::min(ring - start, block_);
  std::copy_n(input_ring_.begin() + static_cast<std::ptrdiff_t>(start), first_part, frame_.begin());
  std::copy_n(input_ring_.begin(), block_ - first_part, frame_.begin() + static_cast<std::ptrdiff_t>(first_part));
  for (std::size_t i = 0; i < block_; ++i) padded_[i] = frame_[i] * window_[i];
  std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(block_), padded_.end(), 0.0f);
  fft_.forward(padded_, spectrum_);
  to_polar(spectrum_, magnitudes_, phases_);
  // The deviations from the expected advance, wrapped for the whole frame at once.
  for (std::size_t k = 0; k < bins_; ++k) {
    frequencies_[k] = phases_[k] - analysis_phases_[k] - static_cast<float>(k) * radians_per_bin_;
  }
  analysis_phases_.swap(phases_);
  principal_angles(frequencies_);
  for (std::size_t k = 0; k < bins_; ++k) frequencies_[k] = static_cast<float>(k) + frequencies_[k] / radians_per_bin_;

  const float envelope_factor = preserve_formants ? formant_factor : ratio * formant_factor;
  const bool moves_pitch = std::fabs(ratio - 1.0f) >= kUnchanged;
  const bool moves_envelope = std::fabs(envelope_factor / ratio - 1.0f) >= kUnchanged;
  if (!moves_pitch && !moves_envelope) {
    synthesis_phases_ = analysis_phases_;
    overlap_add(out_start, [&](std::size_t i) { return frame_[i] * window_[i] * window_[i] * pass_through_scale_; });
    return;
  }

  std::fill(moved_magnitudes_.begin(), moved_magnitudes_.end(), 0.0f);
  std::fill(moved_frequencies_.begin(), moved_frequencies_.end(), 0.0f);
  if (ratio <= 1.0f) {
    // Lowering: several source bins land on one; their magnitudes add, so a partial keeps its
    // amplitude over a narrower lobe.
    for (std::size_t k = 0; k < bins_; ++k) {
      const auto target = static_cast<std::size_t>(static_cast<float>(k) * ratio);
      if (target >= bins_) continue;
      if (moved_magnitudes_[target] <= magnitudes_[k]) moved_frequencies_[target] = frequencies_[k] * ratio;
      moved_magnitudes_[target] += magnitudes_[k];
    }
  } else {
    // Raising: each output bin copies its source bin. A partial's lobe widens by the ratio, which
    // narrows the partial's frame in time; scaling by 1 / sqrt(ratio) keeps its level within a few
    // dB after windowing and overlap-add (1 / ratio would keep only the frame's peak).
    const float inverse = 1.0f / ratio;
    const float gain = 1.0f / std::sqrt(ratio);
    for (std::size_t j = 0; j < bins_; ++j) {
      const auto source = static_cast<std::size_t>(static_cast<float>(j) * inverse);
      if (source >= bins_) break;
      moved_magnitudes_[j] = magnitudes_[source] * gain;
      moved_frequencies_[j] = frequencies_[source] * ratio;
    }
  }

  if (moves_envelope) {
    cepstral_envelope(fft_, magnitudes_, lifter_, fft_size_ - lifter_ + 1, cepstrum_, cepstrum_bins_, envelope_);
    const float source_scale = 1.0f / ratio;
    const float target_scale = 1.0f / envelope_factor;
    for (std::size_t k = 0; k < bins_; ++k) {
      const float position = static_cast<float>(k);
      const float source = std::max(envelope_at(position * source_scale), kMagnitudeFloor);
      const float target = envelope_at(position * target_scale);
      moved_magnitudes_[k] *= std::clamp(target / source, 1.0f / kMaxEnvelopeGain, kMaxEnvelopeGain);
    }
  }

  // A peak rises above its left neighbour and is not below its right one (the first bin of a
  // plateau that raising leaves).
  bool has_peak = false;
  is_peak_[0] = 0;
  is_peak_[bins_ - 1] = 0;
  for (std::size_t k = 1; k + 1 < bins_; ++k) {
    // All three comparisons every time (no short cut): a branch per bin would follow the spectrum.
    const float m = moved_magnitudes_[k];
    const bool peak = (moved_magnitudes_[k - 1] < m) & (moved_magnitudes_[k + 1] <= m) & (m > kMagnitudeFloor);
    is_peak_[k] = peak ? 1 : 0;
    has_peak |= peak;
  }
  // Peaks advance at their own frequency; every other bin takes the phase its nearest peak's
  // partial has there under a window centred in the block (the lower peak on a tie), so each
  // resynthesised frame stays inside the block even where raising widened the lobes.
  for (std::size_t k = 0; k < bins_; ++k) {
    if (!has_peak || is_peak_[k] != 0) {
      synthesis_phases_[k] = positive_angle(synthesis_phases_[k] + moved_frequencies_[k] * radians_per_bin_);
    }
  }
  if (has_peak) {
    std::size_t previous_peak = bins_;
    std::size_t next_peak = 0;
    for (std::size_t k = 0; k < bins_; ++k) {
      if (is_peak_[k] != 0) {
        previous_peak = k;
        continue;
      }
      if (next_peak <= k) {
        next_peak = k + 1;
        while (next_peak < bins_ && is_peak_[next_peak] == 0) ++next_peak;
      }
      std::size_t peak = previous_peak;
      if (previous_peak == bins_ || (next_peak < bins_ && next_peak - k < k - previous_peak)) peak = next_peak;
      synthesis_phases_[k] =
          positive_angle(synthesis_phases_[peak] + (static_cast<float>(peak) - static_cast<float>(k)) * lobe_phase_step_);
    }
  }

  from_polar(moved_magnitudes_, synthesis_phases_, spectrum_);
  fft_.inverse(spectrum_, padded_);
  const float scale = pass_through_scale_ / static_cast<float>(fft_size_);
  overlap_add(out_start, [&](std::size_t i) { return padded_[i] * window_[i] * scale; });
}

template <class Sample>
void SpectralShifter::overlap_add(std::size_t out_start, Sample&& sample) noexcept {
  // The accumulator holds at least two blocks, so the block wraps around its end at most once.
  const std::size_t size = accumulator_.size();
  const std::size_t begin = out_start % size;
  const std::size_t first_part = std::min(size - begin, block_);
  float* const head = accumulator_.data() + begin;
  for (std::size_t i = 0; i < first_part; ++i) head[i] += sample(i);
  for (std::size_t i = first_part; i < block_; ++i) accumulator_[i - first_part] += sample(i);
}

}  // namespace kivo::dsp
