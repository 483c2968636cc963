/*
 * Plays a chord of gliding oscillator voices, or plain noise, overwriting the samples it is given.
 * When following is on, the incoming samples first feed a pitch tracker, whose estimates move the
 * chord's base note. Parameters become derived state (target notes, filter, coefficients) in
 * configure and update_voice_targets; process then glides towards those targets sample by sample.
 * set_params replaces everything after a check, while set_param changes a few values live. After a
 * reset, the next process call jumps to the targets instead of gliding.
 */
#include "sources/synth/synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "helpers/live_edit.h"
#include "helpers/param_record.h"
#include "helpers/v2_math.h"
#include "kivo-base/json_record.h"
#include "kivo-dsp/music_notes.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/param_range.h"
#include "sources/oscillators.h"

// Maps the JSON keys to the members of SynthParams. The defaults come from a default-constructed
// record, so they are defined in that struct alone. The table is built on the first call and then
// reused.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SynthParams> {
  using P = kivo::dsp::SynthParams;
  static constexpr std::string_view kName = "SynthParams";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, false};
  static const FieldTable<P>& fields() {
    static const P d{};
    static const FieldTable<P> table{
        field("waveform", &P::waveform, d.waveform),
        field("notes", &P::notes, d.notes),
        field("root_hz", &P::root_hz, d.root_hz),
        field("follow", &P::follow, d.follow),
        field("follow_octave", &P::follow_octave, d.follow_octave),
        field("follow_hold", &P::follow_hold, d.follow_hold),
        field("key", &P::key, d.key),
        field("scale", &P::scale, d.scale),
        field("diatonic", &P::diatonic, d.diatonic),
        field("detune_cents", &P::detune_cents, d.detune_cents),
        field("pulse_width", &P::pulse_width, d.pulse_width),
        field("brightness_hz", &P::brightness_hz, d.brightness_hz),
        field("noise", &P::noise, d.noise),
        field("glide_ms", &P::glide_ms, d.glide_ms),
        field("gain_db", &P::gain_db, d.gain_db),
    };
    return table;
  }
};

namespace kivo::dsp {
namespace {

constexpr float kFilterDamping = 1.4144272f;  // Q of about 0.707
constexpr std::uint32_t kHoldReleaseEstimates = 12;  // unvoiced estimates (about 60 ms) end a phrase

// Multiplied by the detune in semitones; the last oscillator is the centre.
constexpr std::array<float, SynthSource::kOscillators> kSupersawOffsets{-1.0f, -0.62f, -0.28f, 0.28f,
                                                                        0.62f,  1.0f,   0.0f};

// Decorrelated start phases, voice by voice, in the order of the offsets.
constexpr std::array<std::array<float, SynthSource::kOscillators>, SynthSource::kMaxVoices> kStartPhases{{
    {0.414149f, 0.170257f, 0.081986f, 0.224679f, 0.692566f, 0.060488f, 0.083369f},
    {0.835228f, 0.643065f, 0.433262f, 0.095966f, 0.979708f, 0.102940f, 0.030549f},
    {0.907468f, 0.442753f, 0.635562f, 0.664582f, 0.722380f, 0.725709f, 0.886998f},
    {0.956956f, 0.335413f, 0.247623f, 0.543295f, 0.798132f, 0.682368f, 0.278916f},
    {0.259063f, 0.542327f, 0.673465f, 0.996960f, 0.204124f, 0.461556f, 0.525912f},
    {0.663064f, 0.461557f, 0.767435f, 0.970078f, 0.239494f, 0.380209f, 0.617342f},
    {0.594146f, 0.494477f, 0.142226f, 0.474279f, 0.433352f, 0.200535f, 0.511735f},
    {0.584070f, 0.906471f, 0.817672f, 0.087002f, 0.383731f, 0.493982f, 0.501606f},
}};

float fractional_part(float x) noexcept { return x - std::floor(x); }

// Returns the first violation found. set_params runs it before storing anything.
base::Result<void> check(const SynthParams& p) {
  const auto range = [](std::string_view key, float value, float min, float max) {
    return ensure_param_in_range(key, value, min, max);
  };
  if (auto ok = range("waveform", p.waveform, 0, 3); !ok) return ok;
  // The voice arrays hold kMaxVoices entries, so a longer list could not be stored.
  if (p.notes.empty() || p.notes.size() > SynthSource::kMaxVoices) {
    return base::fail(fmt::format("notes must have 1 to {} entries", SynthSource::kMaxVoices));
  }
  for (const float note : p.notes) {
    if (auto ok = range("notes[]", note, -36, 36); !ok) return ok;
  }
  // Five of these ranges (gain_db, brightness_hz, key, detune_cents, noise) are repeated in
  // set_param and must be changed in both places.
  const struct {
    std::string_view key;
    float value, min, max;
  } fields[] = {
      {"root_hz", p.root_hz, 30, 1000},         {"follow", p.follow, 0, 1},
      {"follow_octave", p.follow_octave, -24, 24}, {"follow_hold", p.follow_hold, 0, 1},
      {"key", p.key, 0, 11},                    {"scale", p.scale, 0, 5},
      {"diatonic", p.diatonic, 0, 1},           {"detune_cents", p.detune_cents, 0, 60},
      {"pulse_width", p.pulse_width, 0.05f, 0.95f}, {"brightness_hz", p.brightness_hz, 200, 20000},
      {"noise", p.noise, 0, 1},                 {"glide_ms", p.glide_ms, 1, 1000},
      {"gain_db", p.gain_db, -48, 12},
  };
  for (const auto& f : fields) {
    if (auto ok = range(f.key, f.value, f.min, f.max); !ok) return ok;
  }
  return {};
}

}  // namespace

SynthSource::SynthSource() noexcept : tracker_(48000.0f) {
  phases_ = kStartPhases;
  interval_count_ = params_.notes.size();
  std::copy(params_.notes.begin(), params_.notes.end(), intervals_.begin());
  for (std::size_t v = 0; v < kMaxVoices; ++v) {
    // A pulse is the difference of two saws, the second ahead by the pulse width. For the first
    // voice a width of 0.5 puts it at 0.083369 + 0.5 = 0.583369.
    second_phases_[v] = fractional_part(phases_[v][kOscillators - 1] + params_.pulse_width);
  }
  current_.fill(45.0f);
  configure(48000);
}

// Recomputes what depends on the rate or the parameters. The stored rate is set first because the
// filter tuning reads it. Oscillator phases and current notes are left alone, so a running sound
// goes on from where it is.
void SynthSource::configure(std::uint32_t sample_rate) noexcept {
  sample_rate_ = sample_rate;
  const auto rate = static_cast<float>(sample_rate);
  tracker_.configure(rate);
  glide_coefficient_ = one_pole_coefficient(std::max(params_.glide_ms, 0.0f), rate);
  tune_output_filter();
  gain_coefficient_ = one_pole_coefficient(20.0f, rate);
  gain_target_ = db_to_linear(params_.gain_db);
  update_voice_targets(nullptr);
}

// The corner stays below 0.45 of the sample rate: at 44100 Hz a brightness of 20000 becomes 19845,
// while at 48000 Hz the limit is 21600 and has no effect.
void SynthSource::tune_output_filter() noexcept {
  const auto rate = static_cast<float>(sample_rate_);
  const float fc = clamp_corner_hz(std::min(params_.brightness_hz, 0.45f * rate), rate);
  tune_filter(filter_, fc, rate, kFilterDamping, 0.0f, 0.0f, 1.0f);
}

float SynthSource::snap_to_scale(float note) const noexcept {
  return nearest_scale_note(note, round_to_int32(params_.key), scale_from_float(params_.scale));
}

// Chooses the base note in order of priority: the trigger, the followed note if there is one, then
// root_hz. The voices are not moved here; they glide to the new targets in oscillators.
void SynthSource::update_voice_targets(const float* trigger) noexcept {
  float base;
  if (trigger != nullptr) {
    base = *trigger;
  } else if (followed_valid_ && params_.follow >= 0.5f) {
    base = followed_;
  } else {
    base = hz_to_note(params_.root_hz);
  }
  // In diatonic mode the intervals count scale degrees, so 2 above C in C major is E, four
  // semitones up. Base and intervals are rounded to whole numbers first; the other branch keeps
  // fractions, so an interval of 0.5 is a quarter tone.
  if (params_.diatonic >= 0.5f) {
    const ScaleMask mask = scale_mask(scale_from_float(params_.scale));
    const std::int32_t key = round_to_int32(params_.key);
    for (std::size_t i = 0; i < interval_count_; ++i) {
      targets_[i] = static_cast<float>(
          transpose_by_degrees(round_to_int32(base), round_to_int32(intervals_[i]), key, mask));
    }
  } else {
    for (std::size_t i = 0; i < interval_count_; ++i) targets_[i] = base + intervals_[i];
  }
}

// Handles one tracker estimate. Without hold, each voiced estimate may move the base note and
// unvoiced ones leave it. With hold, the first six voiced estimates of a phrase decide the note,
// which then stays until enough unvoiced ones in a row end the phrase.
void SynthSource::follow_estimate(float f0_hz, bool voiced) noexcept {
  const bool hold = params_.follow_hold >= 0.5f;
  if (!voiced) {
    if (!hold) return;
    if (unvoiced_run_ != std::numeric_limits<std::uint32_t>::max()) ++unvoiced_run_;
    // A shorter gap changes nothing: a half-filled capture goes on filling when the voice returns.
    if (unvoiced_run_ >= kHoldReleaseEstimates) {
      captured_ = false;
      capture_count_ = 0;
    }
    return;
  }
  const float measured = hz_to_note(f0_hz) + params_.follow_octave;
  if (!hold) {
    const float candidate = snap_to_scale(measured);
    // Hysteresis against flicker between neighbours: the new note must be closer than the held one
    // by more than 0.4 semitones. With 60 held and 61 as candidate, 60.6 keeps 60 (0.4 + 0.4 >=
    // 0.6), while 60.8 switches (0.2 + 0.4 < 0.8).
    if (!(followed_valid_ && std::fabs(measured - candidate) + 0.4f >= std::fabs(measured - followed_))) {
      followed_ = candidate;
      followed_valid_ = true;
    }
    update_voice_targets(&followed_);
    return;
  }
  unvoiced_run_ = 0;
  // Also guards the write below: once captured, the count equals the size of the array and would
  // index past its end.
  if (captured_) return;
  capture_[capture_count_++] = measured;
  if (capture_count_ < capture_.size()) return;
  captured_ = true;
  std::array<float, 6> sorted = capture_;
  // IEEE total order: compare the sign-adjusted bit patterns.
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) {
    // Negative floats grow in bits as they fall in value, so their lower bits are flipped: -0.0
    // becomes -1, just below the 0 of +0.0. Unlike a plain `<`, this gives a valid sort order even
    // with a NaN.
    const auto key = [](float x) {
      const auto bits = std::bit_cast<std::int32_t>(x);
      return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
    };
    return key(a) < key(b);
  });
  // The upper of the two middle values, so a single octave error has little effect: 57, 57.1,
  // 57.2, 57.4, 57.5, 69 gives 57.4.
  followed_ = snap_to_scale(sorted[3]);
  followed_valid_ = true;
  update_voice_targets(&followed_);
}

// Advances each voice by one sample and returns the unscaled sum. Pitch glides in note numbers, so
// equal intervals take equal time in any register. Saw and pulse use the last oscillator, the one
// the supersaw keeps undetuned.
float SynthSource::oscillators(float detune, std::uint64_t waveform) noexcept {
  const auto rate = static_cast<float>(sample_rate_);
  float sum = 0.0f;
  const std::size_t voices = voice_count();
  for (std::size_t v = 0; v < voices; ++v) {
    current_[v] = glide_toward(current_[v], targets_[v], glide_coefficient_);
    const float frequency = std::min(440.0f * std::exp2((current_[v] - 69.0f) / 12.0f), 0.45f * rate);
    const float d = frequency / rate;
    auto& phases = phases_[v];
    if (waveform == 0) {
      const float dt = std::clamp(d, 1e-6f, 0.49f);
      advance_phase(phases[kOscillators - 1], dt);
      sum += polyblep_saw(phases[kOscillators - 1], dt);
    } else if (waveform == 1) {
      const float dt = std::clamp(d, 1e-6f, 0.49f);
      advance_phase(phases[kOscillators - 1], dt);
      advance_phase(second_phases_[v], dt);
      sum += 0.5f * (polyblep_saw(phases[kOscillators - 1], dt) - polyblep_saw(second_phases_[v], dt));
    } else {
      for (std::size_t j = 0; j < kOscillators; ++j) {
        // `detune` is in semitones: at 20 cents the outermost oscillator runs at 2^(0.2 / 12),
        // about 1.0116 times the note's frequency.
        const float dt = std::clamp(std::exp2(kSupersawOffsets[j] * detune / 12.0f) * d, 1e-6f, 0.49f);
        advance_phase(phases[j], dt);
        sum += polyblep_saw(phases[j], dt);
      }
    }
  }
  return sum;
}

void SynthSource::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  if (sample_rate != sample_rate_) configure(sample_rate);
  if (snap_) {
    current_ = targets_;
    gain_ = gain_target_;
    snap_ = false;
  }
  const std::uint64_t waveform = std::min<std::uint64_t>(rounded_count(params_.waveform), 255);
  const auto voices = static_cast<float>(voice_count());
  // Scales by the root of the number of oscillators, since their phases are unrelated and their
  // powers add: four saw voices give 0.5 / 2 = 0.25. The 7 must match kOscillators.
  const float normaliser = 0.5f / std::sqrt(voices * (waveform == 2 ? 7.0f : 1.0f));
  const float detune = params_.detune_cents / 100.0f;
  const bool follow = params_.follow >= 0.5f;
  for (float& sample : samples) {
    // The input has to be read before the end of the loop body overwrites the same sample.
    // Non-finite input is replaced by zero so that it doesn't enter the tracker.
    if (follow && tracker_.push_sample(finite_or_zero(sample))) follow_estimate(tracker_.f0_hz(), tracker_.voiced());
    float s;
    if (waveform == 3) {
      s = 0.5f * white_noise(noise_);
    } else {
      s = oscillators(detune, waveform) * normaliser;
      if (params_.noise > 0.0f) s += white_noise(noise_) * params_.noise * 0.3f;
    }
    const float y = filter_.tick(s);
    gain_ = glide_toward(gain_, gain_target_, gain_coefficient_);
    sample = y * gain_;
  }
}

base::json::Value SynthSource::params() const { return write_params(params_); }

// The new record is read and checked completely before it replaces the old one, so a refused value
// leaves the sound as it was. configure comes last because it derives the targets from the copied
// intervals.
base::Result<void> SynthSource::set_params(base::json::Value value) {
  auto read = read_params<SynthParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check(*read); !ok) return ok;
  params_ = std::move(*read);
  interval_count_ = std::min(params_.notes.size(), kMaxVoices);
  std::copy_n(params_.notes.begin(), interval_count_, intervals_.begin());
  // Saw and supersaw advance the centre phase but not the second one, so their distance is set
  // afresh here in case the pulse is now chosen.
  for (std::size_t v = 0; v < kMaxVoices; ++v) {
    second_phases_[v] = fractional_part(phases_[v][kOscillators - 1] + params_.pulse_width);
  }
  configure(sample_rate_);
  return {};
}

void SynthSource::reset() noexcept {
  tracker_.configure(static_cast<float>(sample_rate_));
  // Cleared before the targets are computed, which makes them fall back to root_hz.
  followed_valid_ = false;
  capture_.fill(0.0f);
  capture_count_ = 0;
  captured_ = false;
  unvoiced_run_ = 0;
  filter_.clear();
  update_voice_targets(nullptr);
  snap_ = true;
}

std::span<const ParamDescriptor> SynthSource::param_descriptors() const noexcept {
  return effect_param_descriptors("synth");
}

// Changes one parameter without rebuilding the rest. Other keys, non-finite numbers and values
// outside the range return false and change nothing.
bool SynthSource::set_param(std::string_view key, float value) noexcept {
  if (!std::isfinite(value)) return false;
  if (key == "gain_db") {
    if (!is_accepted_live_value(value, -48.0f, 12.0f)) return false;
    params_.gain_db = value;
    gain_target_ = db_to_linear(value);
  } else if (key == "brightness_hz") {
    if (!is_accepted_live_value(value, 200.0f, 20000.0f)) return false;
    params_.brightness_hz = value;
    tune_output_filter();
  } else if (key == "key") {
    if (!is_accepted_live_value(value, 0.0f, 11.0f)) return false;
    params_.key = value;
    update_voice_targets(nullptr);
  } else if (key == "detune_cents") {
    // Storing is enough for detune_cents and noise: process reads them directly from the
    // parameters.
    if (!is_accepted_live_value(value, 0.0f, 60.0f)) return false;
    params_.detune_cents = value;
  } else if (key == "noise") {
    if (!is_accepted_live_value(value, 0.0f, 1.0f)) return false;
    params_.noise = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace kivo::dsp
