#include "effects/autotune/autotune.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fft/polar.h"
#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"
#include "helpers/stft_frame.h"
#include "simd/simd_clones.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::AutoTuneParams> {
  static constexpr std::string_view kName = "AutoTuneParams";
  static const FieldTable<kivo::dsp::AutoTuneParams>& fields() {
    using kivo::dsp::AutoTuneParams;
    using kivo::dsp::MusicalKey;
    using kivo::dsp::MusicalScale;
    static const FieldTable<AutoTuneParams> table{
        field("speed", &AutoTuneParams::speed),
        kivo::dsp::scale_field("scale", &AutoTuneParams::scale, MusicalScale::Chromatic),
        kivo::dsp::key_field("key", &AutoTuneParams::key, MusicalKey::C),
        field("formant_correct", &AutoTuneParams::formant_correct, 0.0f),
        field("mix", &AutoTuneParams::mix),
        field("melody", &AutoTuneParams::melody, std::vector<kivo::dsp::MelodyNote>{}),
        field("tempo_bpm", &AutoTuneParams::tempo_bpm, 120.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr YinConfig kPitchConfig{0.15f, 50.0f, 800.0f};
constexpr float kMinConfidence = 0.5f;
constexpr float kMinRatio = 0.25f;
constexpr float kMaxRatio = 4.0f;
constexpr float kMinTempoBpm = 30.0f;
// Notes of melody the parameters hold room for, so that a live edit of a melody up to this long
// allocates nothing.
constexpr std::size_t kMelodyRoomNotes = 64;
constexpr float kPassThroughRatio = 0.001f;  // |ratio - 1| below this passes the frame through
constexpr float kMinFormantCorrect = 0.01f;
constexpr float kMagnitudeFloor = 1e-10f;
// The per-bin formant correction is held to the range the formant shifter allows.
constexpr float kMaxFormantGain = 16.0f;
constexpr std::size_t kEnvelopeLifter = 35;  // quefrencies 35..989 are cleared
constexpr float kHopPhase = std::numbers::pi_v<float> / 2.0f;  // 2 pi hop / frame per bin
// Four squared periodic Hann windows at a quarter-frame hop sum to 1.5; the unnormalised inverse
// transform adds the frame size: 1536 = 1024 * 1.5.
constexpr float kPassThroughScale = 2.0f / 3.0f;
constexpr float kOverlapAddScale = 1.0f / 1536.0f;

}  // namespace

AutoTune::AutoTune()
    : detector_(kPitchConfig, sample_rate_),
      input_ring_(kRingSize, 0.0f),
      accumulator_(kRingSize, 0.0f),
      analysis_phases_(kBins, 0.0f),
      synthesis_phases_(kBins, 0.0f),
      dry_line_(kFrameSize, 0.0f),
      window_(periodic_hann(kFrameSize)),
      fft_(kFrameSize),
      spectrum_(kBins),
      envelope_(kFrameSize, kEnvelopeLifter),
      frame_(kFrameSize, 0.0f),
      windowed_(kFrameSize, 0.0f),
      phases_(kBins, 0.0f),
      magnitudes_(kBins, 0.0f),
      frequencies_(kBins, 0.0f),
      shifted_magnitudes_(kBins, 0.0f),
      shifted_frequencies_(kBins, 0.0f),
      unshifted_envelope_(kBins, 0.0f),
      shifted_envelope_(kBins, 0.0f),
      peaks_(kBins, 0),
      advanced_phases_(kBins, 0.0f),
      next_phases_(kBins, 0.0f),
      envelope_input_(kBins, 0.0f) {
  params_.melody.reserve(kMelodyRoomNotes);
}

void AutoTune::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  const float rate = static_cast<float>(sample_rate);
  // The detector follows the rate even while the effect is off.
  if (sample_rate >= 8000 && rate != detector_.sample_rate()) detector_.set_sample_rate(rate);
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }
  if (samples.empty()) return;

  const float glide = std::clamp(params_.speed, 0.0f, 1.0f) * 0.999f + 0.001f;
  const float mix = params_.mix;
  for (float& sample : samples) {
    const float x = sample;
    const YinEstimate estimate = detector_.process(std::span<const float>(&x, 1));
    const float target = target_ratio(estimate);
    current_ratio_ += (target - current_ratio_) * glide;

    input_ring_[input_write_] = x;
    input_write_ = (input_write_ + 1) % kRingSize;
    if (++hop_counter_ >= kHop) {
      hop_counter_ = 0;
      process_frame(current_ratio_);
    }

    const float wet = accumulator_[accumulator_read_];
    accumulator_[accumulator_read_] = 0.0f;
    accumulator_read_ = (accumulator_read_ + 1) % kRingSize;
    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % kFrameSize;

    sample = wet * mix + dry * (1.0f - mix);
  }
}

float AutoTune::target_ratio(const YinEstimate& estimate) noexcept {
  const std::vector<MelodyNote>& melody = params_.melody;
  std::uint8_t note = 0;
  if (!melody.empty()) {
    const std::size_t count = melody.size();
    melody_step_samples_ += 1.0f;
    const float step_samples =
        sample_rate_ * 60.0f / std::max(params_.tempo_bpm, kMinTempoBpm) * melody[melody_position_ % count].beats;
    if (melody_step_samples_ >= step_samples) {
      melody_step_samples_ = 0.0f;
      melody_position_ = (melody_position_ + 1) % count;
    }
    note = melody[melody_position_ % count].note;
  }
  if (!estimate.voiced || !(estimate.confidence > kMinConfidence)) return 1.0f;
  float target_hz = 0.0f;
  if (!melody.empty()) {
    target_hz = note == 0 ? estimate.frequency : midi_note_frequency_hz(static_cast<float>(note));
  } else {
    // The estimate changes once per analysis; snapping it again on every sample would repeat the
    // same work.
    if (!(snapped_.estimate == estimate) || snapped_.key != params_.key || snapped_.scale != params_.scale) {
      snapped_ = {estimate, params_.key, params_.scale,
                  midi_note_frequency_hz(snap_to_scale(estimate.midi_note, params_.key, params_.scale))};
    }
    target_hz = snapped_.hz;
  }
  return std::clamp(target_hz / estimate.frequency, kMinRatio, kMaxRatio);
}

// Built for AVX2 as well and chosen at load time where the processor has it (one rounding
// instruction per floor, among others). That build has no fused multiply-add, so both give the
// same results.
KIVO_AVX2_CLONES void AutoTune::process_frame(float ratio) noexcept {
  const std::size_t read_index = accumulator_read_;
  const std::size_t start = (input_write_ + kRingSize - kFrameSize) % kRingSize;
  const std::size_t first_part = std::min(kRingSize - start, kFrameSize);
  std::copy_n(input_ring_.begin() + static_cast<std::ptrdiff_t>(start), first_part, frame_.begin());
  std::copy_n(input_ring_.begin(), kFrameSize - first_part, frame_.begin() + static_cast<std::ptrdiff_t>(first_part));
  for (std::size_t i = 0; i < kFrameSize; ++i) windowed_[i] = frame_[i] * window_[i];
  fft_.forward(windowed_, spectrum_);
  to_polar(spectrum_, magnitudes_, phases_);
  for (std::size_t k = 0; k < kBins; ++k) {
    frequencies_[k] = phases_[k] - analysis_phases_[k] - static_cast<float>(k) * kHopPhase;
  }
  analysis_phases_.swap(phases_);
  principal_angles(frequencies_);
  for (std::size_t k = 0; k < kBins; ++k) frequencies_[k] = frequencies_[k] / kHopPhase + static_cast<float>(k);

  if (std::fabs(ratio - 1.0f) < kPassThroughRatio) {
    synthesis_phases_ = analysis_phases_;
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      accumulator_[(read_index + 1 + i) % kRingSize] += frame_[i] * window_[i] * window_[i] * kPassThroughScale;
    }
    return;
  }

  const float formant = std::clamp(params_.formant_correct, 0.0f, 1.0f);
  const bool is_correcting = formant > kMinFormantCorrect;
  if (is_correcting) {
    envelope_.compute(magnitudes_, unshifted_envelope_);
  }

  std::fill(shifted_magnitudes_.begin(), shifted_magnitudes_.end(), 0.0f);
  std::fill(shifted_frequencies_.begin(), shifted_frequencies_.end(), 0.0f);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float position = std::floor(static_cast<float>(k) * ratio);
    if (!(position < static_cast<float>(kBins))) continue;
    const auto target = static_cast<std::size_t>(position);
    shifted_magnitudes_[target] += magnitudes_[k];
    shifted_frequencies_[target] = frequencies_[k] * ratio;
  }

  if (is_correcting) {
    // Raising the pitch leaves bins that no analysis bin moved into. They are holes of the mapping,
    // not quiet parts of the voice: read as silence they drag the smoothed envelope far below the
    // unshifted one, and the correction then raised the voice by orders of magnitude. The envelope
    // reads each hole at the level of the nearest filled bin below it.
    std::copy(shifted_magnitudes_.begin(), shifted_magnitudes_.end(), envelope_input_.begin());
    std::size_t previous_target = kBins;  // none yet
    for (std::size_t k = 0; k < kBins; ++k) {
      const float position = std::floor(static_cast<float>(k) * ratio);
      if (!(position < static_cast<float>(kBins))) break;
      const auto target = static_cast<std::size_t>(position);
      if (previous_target != kBins) {
        for (std::size_t hole = previous_target + 1; hole < target; ++hole) {
          envelope_input_[hole] = shifted_magnitudes_[previous_target];
        }
      }
      previous_target = target;
    }
    // Lowering it empties the top of the spectrum the same way.
    if (previous_target != kBins) {
      for (std::size_t hole = previous_target + 1; hole < kBins; ++hole) {
        envelope_input_[hole] = shifted_magnitudes_[previous_target];
      }
    }
    envelope_.compute(envelope_input_, shifted_envelope_);
    float shifted_energy = 0.0f;
    float corrected_energy = 0.0f;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float magnitude = shifted_magnitudes_[k];
      shifted_energy += magnitude * magnitude;
      if (magnitude > kMagnitudeFloor && shifted_envelope_[k] > kMagnitudeFloor) {
        const float gain = std::min(unshifted_envelope_[k] / shifted_envelope_[k], kMaxFormantGain);
        shifted_magnitudes_[k] = magnitude * gain * formant + (1.0f - formant) * magnitude;
      }
      corrected_energy += shifted_magnitudes_[k] * shifted_magnitudes_[k];
    }
    // The correction moves the voice's energy between frequencies; it does not make the frame
    // louder. Where an envelope is little more than its floor (a lone partial, a voice lowered
    // far) the per-bin gains reach their limit on the partials themselves, and without this the
    // frame came out up to twenty times louder than the shifted voice.
    if (corrected_energy > shifted_energy) {
      const float scale = std::sqrt(shifted_energy / corrected_energy);
      for (float& magnitude : shifted_magnitudes_) magnitude *= scale;
    }
  }

  std::size_t peak_count = 0;
  for (std::size_t k = 1; k + 1 < kBins; ++k) {
    const float m = shifted_magnitudes_[k];
    peaks_[peak_count] = k;
    // All three comparisons every time (no short cut): a branch per bin would follow the spectrum.
    peak_count += static_cast<std::size_t>((shifted_magnitudes_[k - 1] < m) & (shifted_magnitudes_[k + 1] < m) &
                                           (m > kMagnitudeFloor));
  }

  // Peaks (every bin when there are none) advance by their own frequency.
  for (std::size_t k = 0; k < kBins; ++k) {
    advanced_phases_[k] = synthesis_phases_[k] + shifted_frequencies_[k] * kHopPhase;
  }
  positive_angles(advanced_phases_);
  if (peak_count == 0) {
    synthesis_phases_.swap(advanced_phases_);
  } else {
    // Each other bin follows its nearest peak (the lower one on a tie) as that peak's phase stands
    // when the bin's turn comes in rising order: already advanced below the bin, not yet above it.
    const auto follow = [&](std::size_t k, std::size_t peak) {
      const float base = peak < k ? advanced_phases_[peak] : synthesis_phases_[peak];
      next_phases_[k] = base + (static_cast<float>(k) - static_cast<float>(peak)) * kHopPhase;
    };
    std::size_t k = 0;
    for (; k < peaks_[0]; ++k) follow(k, peaks_[0]);
    for (std::size_t i = 1; i < peak_count; ++i) {
      const std::size_t a = peaks_[i - 1];
      const std::size_t b = peaks_[i];
      next_phases_[a] = advanced_phases_[a];
      const std::size_t middle = (a + b) / 2;
      for (k = a + 1; k <= middle; ++k) follow(k, a);
      for (; k < b; ++k) follow(k, b);
    }
    const std::size_t last_peak = peaks_[peak_count - 1];
    next_phases_[last_peak] = advanced_phases_[last_peak];
    for (k = last_peak + 1; k < kBins; ++k) follow(k, last_peak);
    // The peaks' phases are in [0, 2 pi) already and stay as they are.
    positive_angles(next_phases_);
    synthesis_phases_.swap(next_phases_);
  }
  from_polar(shifted_magnitudes_, synthesis_phases_, spectrum_);
  fft_.inverse(spectrum_, windowed_);
  const std::size_t out_start = (read_index + 1) % kRingSize;
  const std::size_t out_first = std::min(kRingSize - out_start, kFrameSize);
  for (std::size_t i = 0; i < out_first; ++i) accumulator_[out_start + i] += windowed_[i] * window_[i] * kOverlapAddScale;
  for (std::size_t i = out_first; i < kFrameSize; ++i) {
    accumulator_[i - out_first] += windowed_[i] * window_[i] * kOverlapAddScale;
  }
}

base::json::Value AutoTune::params() const { return write_params(params_); }

base::Result<void> AutoTune::set_params(base::json::Value value) {
  auto read = read_params<AutoTuneParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  read->melody.reserve(kMelodyRoomNotes);
  params_ = *std::move(read);
  return {};
}

bool AutoTune::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const AutoTune*>(&donor.innermost());
  if (other == nullptr) return false;
  // Copying a vector into its own capacity reuses the storage; a longer melody needs memory.
  if (other->params_.melody.size() > params_.melody.capacity()) return false;
  params_ = other->params_;
  return true;
}

void AutoTune::reset() noexcept {
  detector_.reset();
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(analysis_phases_.begin(), analysis_phases_.end(), 0.0f);
  std::fill(synthesis_phases_.begin(), synthesis_phases_.end(), 0.0f);
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  input_write_ = 0;
  accumulator_read_ = 0;
  hop_counter_ = 0;
  dry_index_ = 0;
  melody_position_ = 0;
  melody_step_samples_ = 0.0f;
  current_ratio_ = 1.0f;
}

}  // namespace kivo::dsp
