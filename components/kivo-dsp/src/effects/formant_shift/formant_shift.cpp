#include "effects/formant_shift/formant_shift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include "fft/polar.h"
#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/live_edit.h"
#include "helpers/param_record.h"
#include "helpers/stft_frame.h"
#include "kivo-dsp/formant_shift.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::FormantShiftParams> {
  static constexpr std::string_view kName = "FormantShiftParams";
  static const FieldTable<kivo::dsp::FormantShiftParams>& fields() {
    using kivo::dsp::FormantShiftParams;
    static const FieldTable<FormantShiftParams> table{
        field("shift_semitones", &FormantShiftParams::shift_semitones),
        field("mix", &FormantShiftParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr YinConfig kPitchConfig{0.15f, 50.0f, 800.0f};

constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr float kUnvoicedLifterCutoff = 40.0f;
constexpr float kVoicedLifterSmoothing = 0.1f;
constexpr float kUnvoicedLifterSmoothing = 0.05f;
constexpr std::uint64_t kMinLifterCutoff = 15;
constexpr std::uint64_t kMaxLifterCutoff = 256;
constexpr float kEnvelopeKeep = 0.7f;   // share of the previous frame's envelope
// Frames after the first whole one that set the envelope alone while the pitch detector has not
// yet called the voice voiced: as many as take the detector's ring (1920 samples at 48 kHz) past
// the voice's first 1024.
constexpr std::size_t kMaxSeedingFrames = 4;
// A frame is periodic for the start of the lifter when its normalised autocorrelation reaches this
// at some lag, and its period is the shortest lag whose peak comes within this share of the highest.
constexpr float kMinPeriodCorrelation = 0.5f;
constexpr float kPeriodPeakShare = 0.8f;
constexpr float kMagnitudeFloor = 1e-10f;
// The frame size times 1.5, the sum of the squared Hann windows at a quarter-frame hop: the
// overlap-add of the unnormalised inverse transforms then restores unit gain.
constexpr float kOverlapAddScale = 1.0f / 1536.0f;

constexpr std::array<ParamDescriptor, 2> kDescriptors{{
    {"shift_semitones", "Formant", "st", -12.0f, 12.0f, 0.25f},
    {"mix", "Mix", "", 0.0f, 1.0f, 0.01f},
}};

}  // namespace

FormantShift::FormantShift(std::optional<float> correction_gain_limit)
    : correction_gain_limit_(correction_gain_limit),
      lifter_cutoff_(kUnvoicedLifterCutoff),
      pitch_(kPitchConfig, sample_rate_),
      input_ring_(kRingSize, 0.0f),
      accumulator_(kRingSize, 0.0f),
      dry_line_(kFrameSize, 0.0f),
      envelope_(kBins, 0.0f),
      window_(periodic_hann(kFrameSize)),
      window_correlation_(kFrameSize / 2 + 1, 0.0f),
      fft_(kFrameSize),
      frame_(kFrameSize, 0.0f),
      spectrum_(kBins),
      cepstrum_(kFrameSize, 0.0f),
      magnitude_(kBins, 0.0f),
      phase_(kBins, 0.0f),
      resynthesis_magnitude_(kBins, 0.0f) {
  // sum_n w[n] w[(n + lag) mod N], over its value at lag 0: the inverse transform of the window's
  // power spectrum, as frame_period takes the frame's.
  fft_.forward(window_, spectrum_);
  for (std::complex<float>& bin : spectrum_) bin = {std::norm(bin), 0.0f};
  fft_.inverse(spectrum_, cepstrum_);
  for (std::size_t lag = 0; lag < window_correlation_.size(); ++lag) {
    window_correlation_[lag] = cepstrum_[lag] / cepstrum_[0];
  }
}

void FormantShift::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  const float rate = static_cast<float>(sample_rate);
  // The detector follows the rate even while the effect is off, so that switching on needs no
  // rebuild.
  if (sample_rate >= 8000 && rate != pitch_.sample_rate()) pitch_.set_sample_rate(rate);
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }
  glide_.retarget(params_.shift_semitones, std::fabs(params_.shift_semitones) >= kMinShiftSemitones, sample_rate_);
  const float mix = params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    glide_.advance();
    if (!has_sound_ && x != 0.0f) {
      // Frames count from the first sound a new or reset instance meets, so that its first whole
      // frame starts on it.
      has_sound_ = true;
      hop_counter_ = 0;
    }
    input_ring_[input_write_] = x;
    input_write_ = (input_write_ + 1) % kRingSize;

    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % kFrameSize;

    ++hop_counter_;

    const YinEstimate pitch = pitch_.process(std::span<const float>(&x, 1));
    const bool is_voiced = pitch.voiced && pitch.frequency > 0.0f;
    const float unvoiced_target = start_lifter_cutoff_ > 0.0f ? start_lifter_cutoff_ : kUnvoicedLifterCutoff;
    const float lifter_target = is_voiced ? sample_rate_ / (2.0f * pitch.frequency) : unvoiced_target;
    const float lifter_smoothing = is_voiced ? kVoicedLifterSmoothing : kUnvoicedLifterSmoothing;
    lifter_cutoff_ += (lifter_target - lifter_cutoff_) * lifter_smoothing;

    if (hop_counter_ >= kHop) {
      hop_counter_ = 0;
      process_frame(std::exp2(glide_.semitones() / 12.0f));
    }

    const float wet = accumulator_[accumulator_read_];
    accumulator_[accumulator_read_] = 0.0f;
    accumulator_read_ = (accumulator_read_ + 1) % kRingSize;

    sample = glide_.mix(wet * mix + dry * (1.0f - mix), dry);
  }
}

void FormantShift::process_frame(float ratio) noexcept {
  constexpr std::size_t n_size = kFrameSize;
  constexpr std::size_t last_bin = kBins - 1;
  constexpr std::size_t frames_to_fill = kFrameSize / kHop;

  // A voice that a new or reset instance meets (its first sound after construction or reset, the
  // voice already running or coming out of another effect's latency) starts on a step from
  // silence. The frames whose window holds that step analyse its spread spectrum: under their
  // envelope the voice passes almost unshaped, up to 11 dB over the level it settles on, and the
  // smoothed envelope keeps that spread for 100 ms. They are not heard; the first whole frame
  // starts on the voice (the frames count from it) and the voice fades in under its window and
  // the three after it within the first 768 samples after the latency. Silence before the voice
  // makes no frame.
  if (frames_heard_ < frames_to_fill) {
    if (!has_sound_) return;
    if (++frames_heard_ < frames_to_fill) return;
  }
  // The pitch detector calls a voice voiced only once its ring (1920 samples at 48 kHz) has taken
  // enough of it, after the first whole frame. Until then the frames take the lifter from the
  // first whole frame's own period, and each sets the envelope alone (the first voiced one
  // included): with the unvoiced lifter in its place a tone of 440 Hz shifted 6 semitones up comes
  // out 8 dB loud, and the envelopes analysed before the detector's call, smoothed in, hold the
  // voice up to 2 dB off its level for 100 ms.
  const bool is_seeding = seeding_frames_ <= kMaxSeedingFrames;
  const bool is_first_whole = seeding_frames_ == 0;
  if (is_seeding) seeding_frames_ = pitch_.estimate().voiced ? kMaxSeedingFrames + 1 : seeding_frames_ + 1;
  if (seeding_frames_ > kMaxSeedingFrames) start_lifter_cutoff_ = 0.0f;

  // Analysis of the newest frame, oldest sample first.
  const std::size_t start = (input_write_ + kRingSize - n_size) % kRingSize;
  const std::size_t first_part = std::min(kRingSize - start, n_size);
  for (std::size_t n = 0; n < first_part; ++n) frame_[n] = input_ring_[start + n] * window_[n];
  for (std::size_t n = first_part; n < n_size; ++n) frame_[n] = input_ring_[n - first_part] * window_[n];
  fft_.forward(frame_, spectrum_);
  to_polar(spectrum_, magnitude_, phase_);
  if (is_first_whole && !pitch_.estimate().voiced) {
    const float period = frame_period();
    if (period > 0.0f) {
      start_lifter_cutoff_ = period / 2.0f;
      lifter_cutoff_ = start_lifter_cutoff_;
    }
  }

  // Real cepstrum of the log magnitude: the log magnitudes are real and even, so is their inverse
  // transform.
  // resynthesis_magnitude_ is free until the resynthesis below.
  std::vector<float>& scratch = resynthesis_magnitude_;
  for (std::size_t k = 0; k < kBins; ++k) scratch[k] = std::max(magnitude_[k], kMagnitudeFloor);
  natural_logs(scratch, scratch);
  for (std::size_t k = 0; k < kBins; ++k) spectrum_[k] = {scratch[k], 0.0f};
  fft_.inverse(spectrum_, cepstrum_);
  for (float& value : cepstrum_) value /= static_cast<float>(n_size);

  // Lifter: keep the q lowest quefrencies and their mirror images.
  const std::uint64_t q = std::clamp(count_from_float(lifter_cutoff_), kMinLifterCutoff, kMaxLifterCutoff);
  for (std::size_t n = q; n < n_size - q; ++n) cepstrum_[n] = 0.0f;

  fft_.forward(cepstrum_, spectrum_);
  for (std::size_t k = 0; k < kBins; ++k) scratch[k] = spectrum_[k].real();
  exponentials(scratch, scratch);
  if (is_seeding) {
    std::copy(scratch.begin(), scratch.end(), envelope_.begin());
  } else {
    for (std::size_t k = 0; k < kBins; ++k) {
      envelope_[k] = kEnvelopeKeep * envelope_[k] + (1.0f - kEnvelopeKeep) * scratch[k];
    }
  }

  float correction_floor = 0.0f;
  if (correction_gain_limit_) {
    float largest = 0.0f;
    for (const float value : envelope_) {
      if (value > largest) largest = value;  // NaN values are skipped
    }
    correction_floor = std::max(1e-4f * largest, 1e-20f);
  }

  // Resynthesis: warped envelope times excitation (or the corrected analysis), analysed phases.
  for (std::size_t k = 0; k < kBins; ++k) {
    const float p = static_cast<float>(k) / ratio;
    float warped = 0.0f;
    if (p < static_cast<float>(last_bin)) {
      const auto i = static_cast<std::size_t>(p);
      const float f = p - static_cast<float>(i);
      warped = (1.0f - f) * envelope_[i] + f * envelope_[i + 1];
    } else if (p < static_cast<float>(kBins)) {
      warped = envelope_[last_bin];
    }  // beyond the last bin, infinite or undefined: no envelope
    float magnitude = 0.0f;
    if (correction_gain_limit_) {
      const float gain = warped / std::max(envelope_[k], correction_floor);
      magnitude = magnitude_[k] * std::clamp(gain, 0.0f, *correction_gain_limit_);
    } else {
      magnitude = warped * (magnitude_[k] / std::max(envelope_[k], kMagnitudeFloor));
    }
    resynthesis_magnitude_[k] = magnitude;
  }
  from_polar(resynthesis_magnitude_, phase_, spectrum_);
  fft_.inverse(spectrum_, frame_);

  const std::size_t out_start = (accumulator_read_ + 1) % kRingSize;
  const std::size_t out_first = std::min(kRingSize - out_start, n_size);
  for (std::size_t n = 0; n < out_first; ++n) accumulator_[out_start + n] += frame_[n] * window_[n] * kOverlapAddScale;
  for (std::size_t n = out_first; n < n_size; ++n) {
    accumulator_[n - out_first] += frame_[n] * window_[n] * kOverlapAddScale;
  }
}

float FormantShift::frame_period() noexcept {
  // The circular autocorrelation of the windowed frame, the inverse transform of its power
  // spectrum, divided lag by lag by the window's own: a steady periodic frame gives 1 at its period
  // and its multiples up to half the frame.
  for (std::size_t k = 0; k < kBins; ++k) spectrum_[k] = {magnitude_[k] * magnitude_[k], 0.0f};
  fft_.inverse(spectrum_, cepstrum_);
  const float energy = cepstrum_[0];
  if (!(energy > 0.0f)) return 0.0f;
  const std::size_t shortest = std::max<std::size_t>(2, count_from_float(sample_rate_ / kPitchConfig.max_frequency));
  const std::size_t longest = kFrameSize / 2 - 1;
  for (std::size_t lag = shortest - 1; lag <= longest + 1; ++lag) {
    cepstrum_[lag] /= energy * window_correlation_[lag];
  }
  float highest = 0.0f;
  for (std::size_t lag = shortest; lag <= longest; ++lag) highest = std::max(highest, cepstrum_[lag]);
  if (highest < kMinPeriodCorrelation) return 0.0f;
  // The shortest lag whose peak comes near the highest, so that a multiple of the period is not
  // taken for it; its peak refined by a parabola.
  for (std::size_t lag = shortest; lag <= longest; ++lag) {
    const float here = cepstrum_[lag];
    if (here < kPeriodPeakShare * highest || here < cepstrum_[lag - 1] || here < cepstrum_[lag + 1]) continue;
    const float left = cepstrum_[lag - 1];
    const float right = cepstrum_[lag + 1];
    const float curvature = left - 2.0f * here + right;
    const float offset = curvature < 0.0f ? 0.5f * (left - right) / curvature : 0.0f;
    return static_cast<float>(lag) + std::clamp(offset, -0.5f, 0.5f);
  }
  return 0.0f;
}

base::json::Value FormantShift::params() const { return write_params(params_); }

base::Result<void> FormantShift::set_params(base::json::Value value) {
  auto read = read_params<FormantShiftParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

void FormantShift::reset() noexcept {
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(envelope_.begin(), envelope_.end(), 0.0f);
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  input_write_ = 0;
  accumulator_read_ = 0;
  dry_index_ = 0;
  hop_counter_ = 0;
  has_sound_ = false;
  frames_heard_ = 0;
  seeding_frames_ = 0;
  start_lifter_cutoff_ = 0.0f;
  pitch_.reset();
  lifter_cutoff_ = kUnvoicedLifterCutoff;
  glide_.land();
}

std::span<const ParamDescriptor> FormantShift::param_descriptors() const noexcept { return kDescriptors; }

bool FormantShift::set_param(std::string_view key, float value) noexcept {
  for (const ParamDescriptor& descriptor : kDescriptors) {
    if (key != descriptor.key) continue;
    if (!is_accepted_live_value(value, descriptor.min, descriptor.max)) return false;
    (key == "mix" ? params_.mix : params_.shift_semitones) = value;
    return true;
  }
  return false;
}

std::unique_ptr<Effect> make_formant_shift() { return std::make_unique<FormantShift>(); }

}  // namespace kivo::dsp
