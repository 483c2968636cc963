/*
 * Turns incoming samples into overlapping spectral frames, reshapes their magnitudes and phases,
 * and adds the results into an output ring. process moves one sample at a time through three rings
 * (input, dry delay, accumulator) and calls process_frame once per hop, before it reads the wet
 * sample. process_frame also raises onset_weight_, which process uses to bring the delayed dry
 * voice back and then lets decay. The ring positions and the hop counter belong together, so reset
 * returns them to zero as a group.
 */
#include "effects/whisper/whisper.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"
#include "helpers/stft_frame.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::WhisperParams> {
  static constexpr std::string_view kName = "WhisperParams";
  static const FieldTable<kivo::dsp::WhisperParams>& fields() {
    using kivo::dsp::WhisperParams;
    static const FieldTable<WhisperParams> table{
        field("intensity", &WhisperParams::intensity),
        field("breathiness", &WhisperParams::breathiness),
        field("preserve_consonants", &WhisperParams::preserve_consonants, WhisperParams{}.preserve_consonants),
        field("mix", &WhisperParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// Quefrencies 35 .. 988 are cleared: the envelope keeps 0..34 and their mirror images.
constexpr std::size_t kLifterFrom = 35;
constexpr std::size_t kLifterTo = 989;
constexpr float kOnsetFlux = 0.05f;  // mean positive magnitude rise per bin
constexpr float kOnsetDecay = 0.995f;
constexpr float kNoiseFloorWeight = 0.3f;
constexpr float kMaxTilt = 0.7f;
// The frame size times 1.5, the sum of the squared Hann windows at a quarter-frame hop.
constexpr float kOverlapAddScale = 1.0f / 1536.0f;

}  // namespace

// Sizes every buffer once; the index arithmetic in process and process_frame relies on exactly
// these lengths.
Whisper::Whisper()
    : input_ring_(kRingSize, 0.0f),
      dry_line_(kFrameSize, 0.0f),
      accumulator_(kRingSize, 0.0f),
      previous_magnitude_(kBins, 0.0f),
      window_(periodic_hann(kFrameSize)),
      spectrum_(kFrameSize),
      cepstrum_(kFrameSize),
      magnitude_(kBins, 0.0f),
      phase_(kBins, 0.0f),
      envelope_(kBins, 0.0f) {}

void Whisper::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  // Runs ahead of the empty check, so even an empty block takes over a new rate. The history is
  // dropped because it holds samples taken at the old rate.
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }
  if (samples.empty()) return;
  const float intensity = std::clamp(params_.intensity, 0.0f, 1.0f);
  const float tilt = kMaxTilt * std::clamp(params_.breathiness, 0.0f, 1.0f);
  const float preserve = params_.preserve_consonants;
  const float mix = params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    // Reading the slot before overwriting it returns the sample from exactly kFrameSize calls ago,
    // since the line is that long.
    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % kFrameSize;

    input_ring_[input_write_] = x;
    input_write_ = (input_write_ + 1) % kRingSize;

    // The current sample is already in the input ring here, so the frame ends with it.
    if (++hop_counter_ == kHop) {
      hop_counter_ = 0;
      process_frame(intensity, tilt);
    }

    const float wet = accumulator_[accumulator_read_];
    // The slot has to be emptied once read: later frames add into it after the ring wraps, and old
    // output would otherwise sound again.
    accumulator_[accumulator_read_] = 0.0f;
    accumulator_read_ = (accumulator_read_ + 1) % kRingSize;

    const float kept = onset_weight_ * preserve;
    // With weight 1 and preserve 0.5 the voice part is half dry and half wet; about 138 samples
    // later the weight has halved and the dry share is a quarter.
    sample = (kept * dry + wet * (1.0f - kept)) * mix + dry * (1.0f - mix);
    onset_weight_ *= kOnsetDecay;
  }
}

void Whisper::process_frame(float intensity, float tilt) noexcept {
  // Adding kRingSize first keeps the unsigned subtraction from wrapping: a write position of 256
  // gives 1280, which is 1024 samples back around the ring.
  const std::size_t start = (input_write_ + kRingSize - kFrameSize) % kRingSize;
  for (std::size_t n = 0; n < kFrameSize; ++n) {
    spectrum_[n] = {input_ring_[(start + n) % kRingSize] * window_[n], 0.0f};
  }
  fft_.forward(spectrum_);

  float flux = 0.0f;
  for (std::size_t k = 0; k < kBins; ++k) {
    magnitude_[k] = std::abs(spectrum_[k]);
    phase_[k] = std::atan2(spectrum_[k].imag(), spectrum_[k].real());
    // Falling bins count as zero, so a decaying sound cannot cancel a rise elsewhere. After a
    // reset the previous magnitudes are zero, so the whole first frame counts as a rise.
    flux += std::max(0.0f, magnitude_[k] - previous_magnitude_[k]);
    previous_magnitude_[k] = magnitude_[k];
  }
  if (flux / static_cast<float>(kBins) > kOnsetFlux) onset_weight_ = 1.0f;

  cepstral_envelope(fft_, magnitude_, kLifterFrom, kLifterTo, cepstrum_, envelope_);

  // u: how far above half intensity the phases are randomised (0 at 0.5, 1 at 1).
  const float u = 2.0f * (intensity - 0.5f);
  for (std::size_t k = 0; k < kBins; ++k) {
    // Drawing even where theta ignores the value advances the generator by the same 513 steps per
    // frame at any intensity.
    const float random = 2.0f * random_.next_unit() - 1.0f;  // drawn for every bin
    const float noise = (kNoiseFloorWeight + tilt * static_cast<float>(k) / static_cast<float>(kBins)) * envelope_[k];
    const float magnitude = (1.0f - intensity) * magnitude_[k] + intensity * noise;
    // At intensity 0.75, u is 0.5, and theta is half the random angle plus half the original
    // phase.
    const float theta = intensity <= 0.5f ? phase_[k] : u * kPi * random + (1.0f - u) * phase_[k];
    spectrum_[k] = {magnitude * std::cos(theta), magnitude * std::sin(theta)};
  }
  // Fills bins 513..1023 with the conjugates of 511..1, as a real signal requires. Bins 0 and 512
  // have no partner; taking the real part below discards what their imaginary parts contribute.
  for (std::size_t k = 1; k < kBins - 1; ++k) spectrum_[kFrameSize - k] = std::conj(spectrum_[k]);
  fft_.inverse(spectrum_);

  for (std::size_t n = 0; n < kFrameSize; ++n) {
    // The offset of 1 skips the slot that process reads right after this call. Input sample n of
    // the frame therefore comes out 1024 samples after it went in, in step with the dry line.
    accumulator_[(accumulator_read_ + 1 + n) % kRingSize] += spectrum_[n].real() * window_[n] * kOverlapAddScale;
  }
}

base::json::Value Whisper::params() const { return write_params(params_); }

base::Result<void> Whisper::set_params(base::json::Value value) {
  auto read = read_params<WhisperParams>(value);
  // A failed read returns before params_ is touched, so the old settings stay in force.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Whisper::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<WhisperParams>);
  const auto* other = dynamic_cast<const Whisper*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// The spectrum, magnitude and phase scratch is left alone because each frame rewrites it before
// reading. Reseeding makes the same input give the same noise after every reset.
void Whisper::reset() noexcept {
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(previous_magnitude_.begin(), previous_magnitude_.end(), 0.0f);
  input_write_ = 0;
  dry_index_ = 0;
  accumulator_read_ = 0;
  hop_counter_ = 0;
  onset_weight_ = 0.0f;
  random_.reseed(kSeed);
}

}  // namespace kivo::dsp
