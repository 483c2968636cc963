/*
 * Imposes the voice's band-by-band loudness on a synthesised carrier. For each sample, process
 * updates an energy gate, asks carrier_sample for one oscillator value, and runs voice and carrier
 * through the same band filters, scaling each carrier band by the voice's envelope.
 * configure_bands lays out that bank, and process calls it when the rate or band count has
 * changed. Melody position, oscillator phases and filter states live in the instance, so they
 * continue across blocks and parameter changes until reset clears them.
 */
#include "effects/vocoder/vocoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

namespace kivo::dsp {
// The names the reader accepts for the carrier, "fat_synth" standing for the supersaw; the order is
// that of the reader's "unknown variant" message.
enum class CarrierWaveformName : std::uint8_t { kSawtooth, kSquare, kNoise, kUnison, kChord, kFatSynth, kSupersaw };
}  // namespace kivo::dsp

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::CarrierWaveform> {
  static constexpr std::array<std::string_view, 6> kNames{"sawtooth", "square", "noise", "unison", "chord", "supersaw"};
};

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::CarrierWaveformName> {
  static constexpr std::array<std::string_view, 7> kNames{"sawtooth", "square", "noise", "unison",
                                                          "chord", "fat_synth", "supersaw"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::VocoderParams> {
  static constexpr std::string_view kName = "VocoderParams";
  static const FieldTable<kivo::dsp::VocoderParams>& fields() {
    using kivo::dsp::CarrierWaveform;
    using kivo::dsp::CarrierWaveformName;
    using kivo::dsp::VocoderParams;
    static const VocoderParams defaults;
    static const FieldTable<VocoderParams> table = [] {
      Field<VocoderParams> waveform = field("waveform", &VocoderParams::waveform, defaults.waveform);
      waveform.read = [](const Value& value, VocoderParams& record) -> std::expected<void, std::string> {
        auto name = read_value<CarrierWaveformName>(value);
        if (!name) return std::unexpected(std::move(name.error()));
        // The first five names share their numeric values with CarrierWaveform and can be cast.
        // The last two cannot: "supersaw" is 6 here but 5 there, so both spellings are mapped by
        // hand.
        record.waveform = *name == CarrierWaveformName::kFatSynth || *name == CarrierWaveformName::kSupersaw
                              ? CarrierWaveform::kSupersaw
                              : static_cast<CarrierWaveform>(*name);
        return {};
      };
      return FieldTable<VocoderParams>{
          field("carrier_freq", &VocoderParams::carrier_freq),
          field("num_bands", &VocoderParams::num_bands),
          field("attack_ms", &VocoderParams::attack_ms),
          field("release_ms", &VocoderParams::release_ms),
          field("mix", &VocoderParams::mix),
          std::move(waveform),
          field("melody", &VocoderParams::melody, defaults.melody),
          field("tempo_bpm", &VocoderParams::tempo_bpm, defaults.tempo_bpm)};
    }();
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kBottomHz = 80.0f;
constexpr float kMaxTopHz = 8000.0f;
constexpr float kTopShareOfRate = 0.45f;
constexpr std::uint32_t kMinBands = 4;
constexpr float kMinTempoBpm = 30.0f;
// Notes of melody the parameters hold room for, so that a live edit of a melody up to this long
// allocates nothing.
constexpr std::size_t kMelodyRoomNotes = 64;
// Averages the squared input over roughly 1 / 0.0005 = 2000 samples, about 42 ms at 48000 Hz.
constexpr float kEnergyKeep = 0.9995f;
// A mean square of 1e-6 is an RMS level of 0.001, or -60 dB relative to 1.
constexpr float kActiveEnergy = 1e-6f;
constexpr float kHoldSeconds = 0.2f;
constexpr float kHighPassHz = 3000.0f;
constexpr float kConsonantLevel = 0.3f;
// The three main sawtooths start about a third of a cycle apart so that their jumps do not
// coincide; the last two entries belong to the supersaw's lower voices.
constexpr std::array<float, 5> kStartPhases{0.0f, 0.33f, 0.66f, 0.0f, 0.0f};
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// The polyBLEP residual (V. Valimaki and A. Huovilainen, "Antialiasing oscillators in subtractive
// synthesis", IEEE Signal Processing Magazine 24(2), 2007) at phase p for a step of dt cycles.
float blep(float p, float dt) noexcept {
  // Just after the jump: runs from -1 at p = 0 up to 0 at p = dt. A zero or negative dt fails both
  // range tests for phases in [0, 1), so no division by zero happens.
  if (p < dt) {
    const float x = p / dt;
    return 2.0f * x - x * x - 1.0f;
  }
  // Just before the jump: rises from 0 towards 1. Subtracted from the sawtooth, the two halves
  // make it pass through 0 at the wrap instead of leaping from 1 to -1.
  if (p > 1.0f - dt) {
    const float x = (p - 1.0f) / dt;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

float band_limited_saw(float p, float dt) noexcept { return 2.0f * p - 1.0f - blep(p, dt); }

// Reads the phase, then advances it by dt and wraps it once; a phase that one wrap does not bring
// back into [0, 1) (a negative, huge or non-finite step) is folded or restarted.
float step_phase(float& phase, float dt) noexcept {
  const float read = phase;
  float next = phase + dt;
  if (next >= 1.0f) next -= 1.0f;
  // Written as a negated range test so that NaN is caught too. A phase of 0.1 with a step of -0.3
  // gives -0.2, which folding turns into 0.8.
  if (!(next >= 0.0f && next < 1.0f)) {
    next -= std::floor(next);
    // Still needed after folding: a tiny negative value can round up to exactly 1, and an infinite
    // one becomes NaN.
    if (!(next >= 0.0f && next < 1.0f)) next = 0.0f;
  }
  phase = next;
  return read;
}

// A follower coefficient exp(-1 / (ms x 0.001 x rate)); 0 (instantaneous) for 0, negative or NaN.
float follower_coefficient(float time_ms, float rate) noexcept {
  // An attack of 5 ms at 48000 Hz spans 240 samples and gives exp(-1 / 240), about 0.9958.
  return time_ms > 0.0f ? std::exp(-1.0f / (time_ms * 0.001f * rate)) : 0.0f;
}

}  // namespace

Vocoder::Vocoder() {
  params_.melody.reserve(kMelodyRoomNotes);
  restart_oscillators();
  configure_bands();
}

void Vocoder::configure_bands() noexcept {
  const std::uint32_t count = std::clamp<std::uint32_t>(params_.num_bands, kMinBands, kMaxBands);
  const float n = static_cast<float>(count);
  // Keeps the top below half the rate: 16000 Hz gives 7200 Hz, while 48000 Hz is held at 8000 Hz.
  const float top = std::min(kTopShareOfRate * sample_rate_, kMaxTopHz);
  const float log_bottom = std::log(kBottomHz);
  const float log_top = std::log(top);
  const float q = 2.0f + n / 8.0f;
  for (std::uint32_t j = 0; j < count; ++j) {
    // The half step puts each centre in the middle of its logarithmic slice. With 16 bands up to
    // 8000 Hz the first lies near 92 Hz and the last near 6928 Hz.
    const float centre = std::exp(log_bottom + (static_cast<float>(j) + 0.5f) / n * (log_top - log_bottom));
    const SectionAngle angle = section_angle(centre, sample_rate_);
    coefficients_[j] = design_section(SectionShape::kBandPass, angle, alpha_from_q(angle, q));
  }
  band_count_ = count;
  bands_.fill(Band{});
  // Keeps the unclamped request. If 100 were stored as 32, the comparison in process would differ
  // at every block and clear the filters each time.
  configured_bands_ = params_.num_bands;
}

void Vocoder::restart_oscillators() noexcept {
  phases_ = kStartPhases;
  random_.reseed(kSeed);
}

float Vocoder::noise_sample() noexcept { return 2.0f * random_.next_unit() - 1.0f; }

float Vocoder::carrier_sample(bool advance) noexcept {
  const std::vector<MelodyNote>& melody = params_.melody;
  const std::size_t notes = melody.size();
  float frequency = params_.carrier_freq;
  if (notes > 0) {
    if (advance) {
      // The length comes from the note now playing, before any move. At 48000 Hz and 120 bpm one
      // beat lasts 24000 samples.
      const float step_samples =
          sample_rate_ * 60.0f / std::max(params_.tempo_bpm, kMinTempoBpm) * melody[melody_position_ % notes].beats;
      step_counter_ += 1.0f;
      if (step_counter_ >= step_samples) {
        step_counter_ = 0.0f;
        // A chord sounds three notes at once, so it moves on by three: six notes play as 0, 1, 2
        // and then 3, 4, 5.
        const std::size_t move = params_.waveform == CarrierWaveform::kChord ? 3 : 1;
        melody_position_ = (melody_position_ + move) % notes;
      }
      // The remainder guards against a melody replaced by a shorter one while the old position was
      // kept.
      const std::uint8_t note = melody[melody_position_ % notes].note;
      if (note != 0) melody_frequency_ = midi_note_frequency_hz(static_cast<float>(note));
    } else {
      melody_position_ = 0;
      step_counter_ = 0.0f;
    }
    // A rest returns before the oscillators step, so their phases stand still until the next note.
    if (melody[melody_position_ % notes].note == 0) return 0.0f;
    frequency = melody_frequency_;
  }

  const float dt = frequency / sample_rate_;
  switch (params_.waveform) {
    case CarrierWaveform::kSawtooth:
      return band_limited_saw(step_phase(phases_[0], dt), dt);
    case CarrierWaveform::kSquare: {
      const float p = step_phase(phases_[0], dt);
      // The falling edge sits half a cycle after the rising one, so its correction is taken at the
      // phase shifted by 0.5 and with the opposite sign.
      const float shifted = std::fmod(p + 0.5f, 1.0f);
      return (p < 0.5f ? 1.0f : -1.0f) + blep(p, dt) - blep(shifted, dt);
    }
    case CarrierWaveform::kNoise:
      return noise_sample();
    case CarrierWaveform::kUnison: {
      const float a = band_limited_saw(step_phase(phases_[0], dt), dt);
      // The correction must use the same detuned step that moves the phase, since that step sets
      // the width of the smoothed jump. At 100 Hz the voices run at 100, 100.3 and 99.7 Hz.
      const float b = band_limited_saw(step_phase(phases_[1], 1.003f * dt), 1.003f * dt);
      const float c = band_limited_saw(step_phase(phases_[2], 0.997f * dt), 0.997f * dt);
      return (a + b + c) / 3.0f;
    }
    case CarrierWaveform::kChord: {
      float f1 = params_.carrier_freq;
      float f2 = f1;
      float f3 = f1;
      if (notes > 0) {
        // Voices on a rest, or beyond a melody of one or two notes, hold the current note.
        const auto voice = [&](std::size_t offset) {
          if (offset >= notes) return melody_frequency_;
          const std::uint8_t note = melody[(melody_position_ + offset) % notes].note;
          return note == 0 ? melody_frequency_ : midi_note_frequency_hz(static_cast<float>(note));
        };
        // Cannot be a rest here, because a rest at the current position has already returned 0.
        f1 = midi_note_frequency_hz(static_cast<float>(melody[melody_position_ % notes].note));
        f2 = voice(1);
        f3 = voice(2);
      }
      const float d1 = f1 / sample_rate_;
      const float d2 = f2 / sample_rate_;
      const float d3 = f3 / sample_rate_;
      const float a = band_limited_saw(step_phase(phases_[0], d1), d1);
      const float b = band_limited_saw(step_phase(phases_[1], d2), d2);
      const float c = band_limited_saw(step_phase(phases_[2], d3), d3);
      return (a + b + c) / 3.0f;
    }
    case CarrierWaveform::kSupersaw: {
      const float a = band_limited_saw(step_phase(phases_[0], dt), dt);
      const float b = band_limited_saw(step_phase(phases_[1], 1.005f * dt), 1.005f * dt);
      const float c = band_limited_saw(step_phase(phases_[2], 0.995f * dt), 0.995f * dt);
      const float sub = band_limited_saw(step_phase(phases_[3], 0.5f * dt), 0.5f * dt);
      const float sub2 = band_limited_saw(step_phase(phases_[4], 0.25f * dt), 0.25f * dt);
      const float w = noise_sample();
      // The weights add up to 0.9, and the two lower voices run one and two octaves below the main
      // one.
      return 0.55f * (a + b + c) / 3.0f + 0.12f * sub + 0.05f * sub2 + 0.18f * w;
    }
  }
  return 0.0f;
}

void Vocoder::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    configure_bands();
  }
  // A rate change just above has already recorded the current num_bands, so changing both at once
  // lays the bank out only once.
  if (params_.num_bands != configured_bands_) configure_bands();
  if (samples.empty()) return;

  const float attack = follower_coefficient(params_.attack_ms, rate);
  const float release = follower_coefficient(params_.release_ms, rate);
  const std::uint64_t hold = count_from_float(kHoldSeconds * rate);
  // About 0.675 at 48000 Hz.
  const float high_pass = std::exp(-kTwoPi * kHighPassHz / rate);
  const float band_gain = std::sqrt(static_cast<float>(band_count_));
  const float mix = params_.mix;
  constexpr float kEnergyGain = 1.0f - kEnergyKeep;

  for (float& sample : samples) {
    const float x = sample;
    // Loud input fades slowly here: from an energy of 0.5, pure silence takes some 26000 samples,
    // 0.55 s at 48000 Hz, to reach the threshold, and only then does the quiet count begin.
    input_energy_ = kEnergyKeep * input_energy_ + kEnergyGain * x * x;
    const bool is_active = input_energy_ > kActiveEnergy;
    float carrier = 0.0f;
    if (is_active) {
      quiet_samples_ = 0;
      carrier = carrier_sample(true);
    } else {
      if (quiet_samples_ < std::numeric_limits<std::uint32_t>::max()) ++quiet_samples_;
      // During the hold the melody keeps its timing, so a short pause in the voice does not
      // restart it. Afterwards the call still runs, to rewind the melody.
      carrier = carrier_sample(quiet_samples_ < hold);
      if (quiet_samples_ >= hold) {
        sample = 0.0f;
        // Skips the bands and the high-pass, whose states stay frozen until the voice returns.
        continue;
      }
    }

    float sum = 0.0f;
    for (std::size_t j = 0; j < band_count_; ++j) {
      Band& band = bands_[j];
      const float analysed = std::fabs(band.analysis.process(coefficients_[j], x));
      // Chosen per band and per sample: a level above the envelope uses the attack time, any other
      // the release time.
      const float k = analysed > band.envelope ? attack : release;
      band.envelope = k * band.envelope + (1.0f - k) * analysed;
      // Both filters share the band's coefficients but keep separate states, as each follows a
      // different signal.
      sum += band.envelope * band.carrier.process(coefficients_[j], carrier);
    }

    high_pass_ = high_pass * (high_pass_ + x - previous_input_);
    previous_input_ = x;

    // Offsets the level lost by splitting the carrier into narrow bands; 16 bands give a factor of
    // 4.
    float wet = sum * band_gain;
    // Left out once the gate turns quiet, so low background hiss is not passed through during the
    // hold.
    if (is_active) wet += kConsonantLevel * high_pass_;
    sample = wet * mix + x * (1.0f - mix);
  }
}

base::json::Value Vocoder::params() const { return write_params(params_); }

base::Result<void> Vocoder::set_params(base::json::Value value) {
  auto read = read_params<VocoderParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // The move below hands this vector's storage to params_, so the room must be reserved here for
  // take_params_from to find it later.
  read->melody.reserve(kMelodyRoomNotes);
  params_ = *std::move(read);
  return {};
}

bool Vocoder::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const Vocoder*>(&donor.innermost());
  if (other == nullptr) return false;
  // Copying a vector into its own capacity reuses the storage; a longer melody needs memory.
  if (other->params_.melody.size() > params_.melody.capacity()) return false;
  // The filters are not rebuilt here; process notices a changed band count at the next block.
  params_ = other->params_;
  return true;
}

void Vocoder::reset() noexcept {
  // Clearing the bands in use is enough, since configure_bands clears the whole array before a
  // larger count takes effect. The coefficients stay valid.
  for (std::size_t j = 0; j < band_count_; ++j) bands_[j] = Band{};
  restart_oscillators();
  melody_position_ = 0;
  step_counter_ = 0.0f;
  input_energy_ = 0.0f;
  quiet_samples_ = 0;
  high_pass_ = 0.0f;
  previous_input_ = 0.0f;
}

}  // namespace kivo::dsp
