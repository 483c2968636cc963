/*
 * Allocates the song's voices and renders their waveforms. Starting a note picks a slot, seeds its
 * phases and prepares the filters and decays that its timbre needs; the renderer then advances
 * that state by one sample per call. Seeking compares the sounding voices with the note list at a
 * position, releases those that no longer fit and starts those that are absent. A voice should be
 * rendered with the timbre it was started with, because several timbres share the same filter and
 * decay fields.
 */
#include "sources/song/source/song_voices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "helpers/v2_math.h"
#include "sources/oscillators.h"

namespace kivo::dsp::song {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Times here are converted by timbre_coefficients. Decay and release are divided by three to get a
// time constant, so about 95 percent of the change is done after the stated milliseconds.
struct TimbreProfile {
  float gain;
  float attack_s;
  float decay_ms;
  float sustain;
  float release_ms;
  float lowpass_hz;  // 0: none
};

// Index = Timbre.
constexpr std::array<TimbreProfile, kTimbreCount> kProfiles{{
    {0.42f, 0.002f, 90.0f, 0.75f, 50.0f, 0.0f},     // square
    {0.45f, 0.0015f, 70.0f, 0.6f, 45.0f, 0.0f},     // pulse
    {0.7f, 0.002f, 60.0f, 0.9f, 40.0f, 0.0f},       // triangle
    {0.45f, 0.003f, 120.0f, 0.75f, 80.0f, 0.0f},    // saw
    {0.32f, 0.006f, 200.0f, 0.8f, 160.0f, 0.0f},    // supersaw
    {0.5f, 0.018f, 300.0f, 0.85f, 260.0f, 2400.0f}, // pad
    {0.55f, 0.001f, 900.0f, 0.0f, 400.0f, 0.0f},    // bell
    {0.55f, 0.002f, 150.0f, 0.8f, 60.0f, 900.0f},   // bass
    {0.55f, 0.025f, 300.0f, 0.9f, 280.0f, 0.0f},    // choir
    {0.35f, 0.001f, 80.0f, 0.5f, 40.0f, 0.0f},      // noise
    {0.3f, 0.012f, 250.0f, 0.9f, 180.0f, 0.0f},     // organ
    {0.3f, 0.014f, 200.0f, 0.85f, 70.0f, 0.0f},     // reed
}};

constexpr auto kBell = static_cast<std::uint8_t>(Timbre::kBell);
constexpr auto kChoir = static_cast<std::uint8_t>(Timbre::kChoir);
constexpr auto kNoise = static_cast<std::uint8_t>(Timbre::kNoise);
constexpr auto kReed = static_cast<std::uint8_t>(Timbre::kReed);

// Per-sample multiplier that brings a value down to 1/e, about 37 percent, after the given
// seconds. Both arguments must be above zero.
float decay_factor(float seconds, float rate) noexcept { return std::exp(-1.0f / (seconds * rate)); }

void band_pass(StateVariableFilter& filter, float fc, float rate, float k) noexcept {
  tune_filter(filter, clamp_corner_hz(fc, rate), rate, k, 0.0f, 1.0f, 0.0f);
}

// Gives a result in [0, 1) only for inputs of zero or more, because trunc rounds towards zero.
float fractional(float x) noexcept { return x - std::trunc(x); }

// Two one-pole stages in series, the second fed with the first one's new value. With c at 0 the
// output never moves, so this suits only timbres whose profile has a low-pass corner: pad and
// bass.
float two_pole(SongVoice& voice, float x, float c) noexcept {
  voice.lowpass[0] += (x - voice.lowpass[0]) * c;
  voice.lowpass[1] += (voice.lowpass[0] - voice.lowpass[1]) * c;
  return voice.lowpass[1];
}

// The sawtooth of an oscillator that advances by `increment`, after advancing it.
float next_saw(float& phase, float increment) noexcept {
  advance_phase(phase, increment);
  return polyblep_saw(phase, increment);
}

// IEEE total order of two floats: the sign-adjusted bit patterns compared as integers.
bool total_less(float a, float b) noexcept {
  // For negative floats the lower 31 bits are flipped, because a larger magnitude must sort lower:
  // -2 becomes 0xBFFFFFFF and -1 becomes 0xC07FFFFF, so -2 compares as less. NaN gets a fixed
  // place too, which keeps the ordering consistent.
  const auto key = [](float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
  };
  return key(a) < key(b);
}

// Reads voice.drum_kind, so that field must be set first. The decays restart at full level on
// every hit; plain noise gets a tuned filter but no decay.
void drum_setup(SongVoice& voice, float rate) noexcept {
  switch (voice.drum_kind) {
    case kKick:
      voice.env2 = 1.0f;
      // Kick: env2 shapes the loudness over 160 ms while env3 drives the faster pitch drop and
      // click over 35 ms.
      voice.env2_factor = decay_factor(0.16f, rate);
      voice.env3 = 1.0f;
      voice.env3_factor = decay_factor(0.035f, rate);
      break;
    case kSnare:
      voice.env2 = 1.0f;
      voice.env2_factor = decay_factor(0.12f, rate);
      band_pass(voice.filter_a, 1900.0f, rate, 1.1111112f);
      voice.env3 = 1.0f;
      voice.env3_factor = decay_factor(0.05f, rate);
      break;
    case kClosedHat:
    case kOpenHat: {
      voice.env2 = 1.0f;
      voice.env2_factor = decay_factor(voice.drum_kind == kClosedHat ? 0.035f : 0.22f, rate);
      constexpr float k = 1.4285715f;
      // The mix 1, -k, -1 is input minus k times band minus low, which is the high-pass output in
      // the usual state-variable form.
      tune_filter(voice.filter_a, clamp_corner_hz(7000.0f, rate), rate, k, 1.0f, -k, -1.0f);
      break;
    }
    default:
      band_pass(voice.filter_a, 3000.0f, rate, 2.0f);
      break;
  }
}

}  // namespace

// Tunes both filters up front, so a slot holds usable coefficients even before a timbre sets its
// own.
SongVoice free_song_voice() noexcept {
  SongVoice voice;
  tune_filter(voice.filter_a, 1000.0f, 48000.0f, std::numbers::sqrt2_v<float>, 0.0f, 0.0f, 1.0f);
  voice.filter_b = voice.filter_a;
  return voice;
}

TimbreCoefficients timbre_coefficients(std::uint8_t timbre, float rate) noexcept {
  // An index past the end uses the last profile, reed, just as render_voice falls through to reed.
  const TimbreProfile& p = kProfiles[std::min<std::size_t>(timbre, kTimbreCount - 1)];
  TimbreCoefficients c;
  // Share of the attack covered per sample: 2 ms at 48000 Hz is 96 samples, so 1/96. The lower
  // limit of 1 makes a very short attack take one sample instead of stepping past full level.
  c.attack_step = 1.0f / std::max(p.attack_s * rate, 1.0f);
  c.decay = 1.0f - std::exp(-1.0f / std::max(p.decay_ms / 3.0f * 0.001f * rate, 0.001f));
  c.sustain = p.sustain;
  c.release = 1.0f - std::exp(-1.0f / std::max(p.release_ms / 3.0f * 0.001f * rate, 0.001f));
  c.fast_release = one_pole_coefficient(4.0f, rate);
  c.gain = p.gain;
  // A corner of 0 gives exactly 0. The pad's 2400 Hz at 48000 Hz gives 1 - exp(-0.314), about
  // 0.27.
  c.lowpass = 1.0f - std::exp(-kTwoPi * p.lowpass_hz / rate);
  return c;
}

std::uint8_t drum_kind_from_pitch(float pitch) noexcept {
  // Written as a negated range so that NaN also ends up as plain noise. The test precedes
  // rounding, so 34.6 is plain noise although it would round to 35.
  if (!(pitch >= 35.0f && pitch <= 59.0f)) return kPlainNoise;
  const auto n = static_cast<int>(std::round(pitch));
  if (n <= 36) return kKick;
  if (n <= 41) return kSnare;
  // Notes 46, 49 and 51 to 59 are open hats; what remains, 42 to 45, 47, 48 and 50, is closed. A
  // pitch of 41.5 rounds to 42 and is therefore a closed hat.
  if (n == 46 || n == 49 || n >= 51) return kOpenHat;
  return kClosedHat;
}

// Always finds a slot: first a free voice, then the quietest releasing one, then the oldest. A
// taken-over voice keeps its envelope, phases and filter memory, so the waveform continues from
// where it was and does not jump.
void start_song_voice(VoicePool pool, float rate, std::uint8_t timbre, const NoteRequest& note) noexcept {
  const std::uint64_t serial = ++pool.serial;
  SongVoices& voices = pool.voices;
  SongVoice* chosen = nullptr;
  for (SongVoice& v : voices) {
    if (v.state == kFree) {
      chosen = &v;
      break;
    }
  }
  if (chosen == nullptr) {
    for (SongVoice& v : voices) {
      if (v.state == kRelease && (chosen == nullptr || total_less(v.envelope, chosen->envelope))) chosen = &v;
    }
  }
  if (chosen == nullptr) {
    chosen = &voices[0];
    for (SongVoice& v : voices) {
      // The serial grows with each started note, so the smallest one belongs to the voice that was
      // started longest ago.
      if (v.serial < chosen->serial) chosen = &v;
    }
  }
  SongVoice& voice = *chosen;
  // Must be read before the state is overwritten, since it decides below whether old signal memory
  // is kept or cleared.
  const bool was_free = voice.state == kFree;
  voice.state = kAttack;
  voice.fast_release = false;
  voice.pitch = note.pitch;
  voice.velocity = note.velocity;
  voice.end = note.end;
  voice.pattern = note.pattern;
  voice.note_index = note.note_index;
  voice.serial = serial;
  // NaN is unequal to every number, so no comparison with the cached pitch can match for the new
  // note.
  voice.cached_pitch = std::numeric_limits<float>::quiet_NaN();
  if (was_free) {
    voice.envelope = 0.0f;
    voice.lowpass = {};
    // Steps by the golden ratio's fraction so that successive notes start at different phases. For
    // serial 1, the third phase is 0.618 + 0.542 = 1.160, which wraps to 0.160.
    const float h = static_cast<float>(serial) * 0.618034f;
    constexpr std::array<float, 5> kOffsets{0.0f, 0.271f, 0.542f, 0.813f, 1.084f};
    for (std::size_t j = 0; j < kOffsets.size(); ++j) voice.phases[j] = fractional(h + kOffsets[j]);
  }
  // A note without a drum kind on the noise timbre gets one from its pitch; an explicit kind is
  // kept and handled in the switch below.
  if (note.drum_kind == kNoDrum && timbre == kNoise) {
    voice.drum_kind = drum_kind_from_pitch(note.pitch);
    drum_setup(voice, rate);
    return;
  }
  voice.drum_kind = note.drum_kind;
  switch (timbre) {
    case kBell:
      voice.env2 = 1.0f;
      voice.env2_factor = decay_factor(0.35f, rate);
      break;
    case kChoir:
      // The filters are tuned on every start because a reused slot may still carry another
      // timbre's settings. Their memory is cleared only for a free slot.
      band_pass(voice.filter_a, 700.0f, rate, 0.25f);
      band_pass(voice.filter_b, 1150.0f, rate, 0.2f);
      if (was_free) {
        voice.filter_a.clear();
        voice.filter_b.clear();
      }
      break;
    case kReed:
      band_pass(voice.filter_a, 1400.0f, rate, 0.7692308f);
      if (was_free) voice.filter_a.clear();
      break;
    case kNoise:
      drum_setup(voice, rate);
      break;
    default:
      break;
  }
}

// Brings voices and cursor in line with a jump to any position. The events must be sorted by
// start, since both the early loop exit and the binary search depend on it. The position is stored
// even when the layer holds no notes.
void seek_note_layer(const LayerContext& context, SongCursor& cursor, VoicePool pool, double position) noexcept {
  cursor.position = position;
  if (context.layer == nullptr || context.layer->kind != LayerEvents::Kind::kNotes) return;
  const std::vector<NoteEvent>& events = context.layer->notes;
  const std::size_t n = events.size();
  const auto q = static_cast<float>(position);
  // Tolerance for rounding at a note's start: at 3.99995 a note starting at 4.0 already counts as
  // begun. Ends are compared without it.
  const float q_plus = q + 0.0001f;
  const auto end_of = [&](const NoteEvent& e) { return context.step_mode ? e.hold_end : e.end; };
  for (SongVoice& voice : pool.voices) {
    if (voice.pattern || !voice.sounding()) continue;
    // The index check comes first, because a voice may carry an index from a longer event list.
    if (voice.note_index >= n || q_plus < events[voice.note_index].start || !(end_of(events[voice.note_index]) > q)) {
      voice.state = kRelease;
    }
  }
  if (n == 0) {
    cursor.next_note = 0;
    return;
  }
  for (std::size_t i = 0; i < n && events[i].start <= q_plus; ++i) {
    if (!(q < end_of(events[i]))) continue;
    // A voice that survived the loop above keeps playing its note, so only notes without a voice
    // are started, and nothing sounds twice.
    const bool sounding = std::any_of(pool.voices.begin(), pool.voices.end(), [&](const SongVoice& v) {
      return !v.pattern && v.sounding() && v.note_index == i;
    });
    if (sounding) continue;
    start_song_voice(pool, context.sample_rate, context.timbre,
                     NoteRequest{events[i].pitch, events[i].velocity, static_cast<double>(end_of(events[i])), false,
                                 static_cast<std::uint32_t>(i), kNoDrum});
  }
  // Points at the first event after the tolerance, so notes handled by the loop are not started
  // again. With starts 0, 1, 1, 2 and position 1, the result is 3.
  cursor.next_note = static_cast<std::uint64_t>(
      std::upper_bound(events.begin(), events.end(), q_plus, [](float x, const NoteEvent& e) { return x < e.start; }) -
      events.begin());
}

// Returns one raw sample and advances the voice. The increment is in cycles per sample and must be
// set beforehand. The voice's envelope, velocity and profile gain are not applied here.
float render_voice(SongVoice& voice, const VoiceFrame& frame, Xorshift32& random) noexcept {
  const float d = voice.increment;
  auto& ph = voice.phases;
  // The case numbers follow the row order of kProfiles, so a reordered or added timbre needs both
  // places changed.
  switch (frame.timbre) {
    case 0: {  // square
      const float a = next_saw(ph[0], d);
      // Subtracting a saw shifted by half a cycle leaves two equal halves, a square. The pulse
      // below shifts by a quarter, giving a 25 percent duty cycle.
      return a - polyblep_saw(wrapped_phase(ph[0] + 0.5f), d);
    }
    case 1: {  // pulse
      const float a = next_saw(ph[0], d);
      return a - polyblep_saw(wrapped_phase(ph[0] + 0.25f), d);
    }
    case 2:  // triangle
      advance_phase(ph[0], d);
      // Phase 0 gives 1, 0.25 gives 0 and 0.5 gives -1, then it rises again.
      return 4.0f * std::fabs(ph[0] - 0.5f) - 1.0f;
    case 3:  // saw
      return next_saw(ph[0], d);
    case 4: {  // supersaw
      constexpr std::array<float, 5> kSpread{0.9919108f, 0.9965332f, 1.0f, 1.0037557f, 1.0078003f};
      float sum = 0.0f;
      // Each detuned increment is capped at 0.45 of the rate, below the Nyquist limit of half a
      // cycle per sample.
      for (std::size_t j = 0; j < 5; ++j) sum += next_saw(ph[j], std::min(d * kSpread[j], 0.45f));
      return 0.45f * sum;
    }
    case 5: {  // pad
      constexpr std::array<float, 3> kSpread{0.9953776f, 1.0f, 1.0046225f};
      float sum = 0.0f;
      for (std::size_t j = 0; j < 3; ++j) sum += next_saw(ph[j], std::min(d * kSpread[j], 0.45f));
      return two_pole(voice, 0.6f * sum, frame.lowpass);
    }
    case 6: {  // bell: two-operator FM with a decaying index
      advance_phase(ph[0], d);
      ph[1] += 3.5f * d;
      // The modulator can advance more than a full cycle per sample, such as 1.4 at d = 0.4, and
      // floor removes any number of whole cycles.
      ph[1] -= std::floor(ph[1]);
      voice.env2 *= voice.env2_factor;
      return std::sin(kTwoPi * ph[0] + (3.0f * voice.env2 + 0.6f) * std::sin(kTwoPi * ph[1]));
    }
    case 7: {  // bass: a sawtooth over a square an octave below
      const float s = next_saw(ph[0], d);
      const float half = 0.5f * d;
      const float q = next_saw(ph[1], half) - polyblep_saw(wrapped_phase(ph[1] + 0.5f), half);
      return two_pole(voice, s + 0.6f * q, frame.lowpass);
    }
    case 8: {  // choir: four detuned sawtooths through two formant band-passes
      float sum = 0.0f;
      for (std::size_t j = 0; j < 4; ++j) sum += next_saw(ph[j], std::min(d * frame.choir_detune[j], 0.45f));
      const float x = 0.5f * sum;
      return 1.4f * filter_band(voice.filter_a, x) + 0.25f * x + filter_band(voice.filter_b, x);
    }
    case 9: {  // noise and drums
      // Drawn before the switch, so every drum kind uses up one random value per sample.
      const float w = white_noise(random);
      switch (voice.drum_kind) {
        case kKick:
          voice.env3 *= voice.env3_factor;
          // Starts near 158 Hz and falls towards 48 Hz; after 35 ms it is at about 88 Hz. The
          // voice's own pitch increment plays no part in drums.
          advance_phase(ph[0], (48.0f + 110.0f * voice.env3) / frame.sample_rate);
          voice.env2 *= voice.env2_factor;
          return (std::sin(kTwoPi * ph[0]) + 0.3f * voice.env3 * w) * voice.env2;
        case kSnare:
          voice.env3 *= voice.env3_factor;
          advance_phase(ph[0], 190.0f / frame.sample_rate);
          voice.env2 *= voice.env2_factor;
          return (1.6f * filter_band(voice.filter_a, w) + 0.5f * voice.env3 * std::sin(kTwoPi * ph[0])) * voice.env2;
        case kClosedHat:
        case kOpenHat:
          voice.env2 *= voice.env2_factor;
          return voice.filter_a.tick(w) * voice.env2;
        default:
          return 0.7f * w + 0.6f * filter_band(voice.filter_a, w);
      }
    }
    case 10: {  // organ: additive partials 1, 2, 4, 8, 16 while below 0.45 of the rate
      advance_phase(ph[0], d);
      const float s1 = std::sin(kTwoPi * ph[0]);
      const float c1 = std::cos(kTwoPi * ph[0]);
      float o = s1;
      // Each octave partial is built from the previous one with the double-angle formula, which
      // avoids further sine calls and explains the nesting. At d = 0.05 the partials up to 8 pass,
      // at 0.4, while the sixteenth, at 0.8, is dropped.
      if (2.0f * d < 0.45f) {
        const float s2 = 2.0f * s1 * c1;
        o += 0.707f * s2;
        if (4.0f * d < 0.45f) {
          const float s4 = 2.0f * s2 * (1.0f - 2.0f * s1 * s1);
          o += 0.49984902f * s4;
          if (8.0f * d < 0.45f) {
            const float s8 = 2.0f * s4 * (1.0f - 2.0f * s2 * s2);
            o += 0.35339326f * s8;
            if (16.0f * d < 0.45f) {
              const float s16 = 2.0f * s8 * (1.0f - 2.0f * s4 * s4);
              o += 0.24984904f * s16;
            }
          }
        }
      }
      return o;
    }
    default: {  // reed: three narrow pulses through a band-pass
      constexpr std::array<float, 3> kSpread{0.9948f, 1.0f, 1.0052f};
      float sum = 0.0f;
      for (std::size_t j = 0; j < 3; ++j) {
        const float inc = std::min(d * kSpread[j], 0.45f);
        const float a = next_saw(ph[j], inc);
        // The offset of 0.32 makes each pulse about a third of a cycle wide, and the slight
        // detuning makes the three beat against each other.
        sum += 0.5f * (a - polyblep_saw(wrapped_phase(ph[j] + 0.32f), inc));
      }
      const float x = 0.6f * sum;
      return 0.7f * x + 1.1f * filter_band(voice.filter_a, x);
    }
  }
}

}  // namespace kivo::dsp::song
