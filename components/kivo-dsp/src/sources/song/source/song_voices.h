#pragma once
// The twelve-voice synthesizer of the song source: the voice record, the per-timbre constants, the
// note-on routine that picks and prepares a voice (stealing, phase seeding, filter and envelope
// presets of each timbre and drum kind), the re-synchronisation of a note layer when the song
// position jumps, and the per-sample rendering of one voice.
//
// All of it runs on the audio thread inside the song source's `process`; nothing allocates or locks.

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "helpers/state_variable_filter.h"
#include "helpers/xorshift.h"
#include "kivo-dsp/song.h"

namespace kivo::dsp::song {

inline constexpr std::size_t kSongVoices = 12;
inline constexpr std::uint32_t kNoNote = 0xFFFFFFFFu;

// Drum kinds: the first four equal the drum codes of patterns (k, s, h, o).
enum DrumKind : std::uint8_t {
  kKick = 0,
  kSnare = 1,
  kClosedHat = 2,
  kOpenHat = 3,
  kPlainNoise = 254,
  kNoDrum = 255,
};

enum VoiceState : std::uint8_t { kFree = 0, kAttack = 1, kDecay = 2, kRelease = 3 };

struct SongVoice {
  double end = 0.0;  // beats, on the song position (note voices) or the pattern clock (pattern voices)
  std::uint64_t serial = 0;  // the voice counter when the voice was started
  float pitch = 60.0f;       // MIDI note, without the source's pitch offset
  float velocity = 0.0f;
  std::uint32_t note_index = kNoNote;
  float envelope = 0.0f;
  float cached_pitch = std::numeric_limits<float>::quiet_NaN();  // NaN forces a retune
  float increment = 0.0f;
  std::array<float, 5> phases{};
  std::array<float, 2> lowpass{};
  StateVariableFilter filter_a{};
  StateVariableFilter filter_b{};
  float env2 = 0.0f;  // bell modulation, drum amplitude
  float env2_factor = 0.0f;
  float env3 = 0.0f;  // kick pitch sweep, snare tone
  float env3_factor = 0.0f;
  bool pattern = false;  // started by a pattern hit, timed by the pattern clock
  std::uint8_t drum_kind = kNoDrum;
  std::uint8_t state = kFree;
  bool fast_release = false;

  bool sounding() const noexcept { return state == kAttack || state == kDecay; }
};

using SongVoices = std::array<SongVoice, kSongVoices>;

// A free voice: pitch 60, no note, both filters a 1000 Hz low-pass at 48000 Hz with damping √2.
SongVoice free_song_voice() noexcept;

// The per-timbre coefficients at one rate.
struct TimbreCoefficients {
  float attack_step = 1.0f;
  float decay = 0.0f;
  float sustain = 0.0f;
  float release = 0.0f;
  float fast_release = 0.0f;
  float gain = 0.0f;
  float lowpass = 0.0f;
};
TimbreCoefficients timbre_coefficients(std::uint8_t timbre, float sample_rate) noexcept;

// The drum kind of a noise note without one, from its pitch: 35..36 kick, 37..41 snare, 46, 49 and
// 51..59 open hat, the rest of 35..59 closed hat, anything outside 35..59 plain noise.
std::uint8_t drum_kind_from_pitch(float pitch) noexcept;

struct VoicePool {
  SongVoices& voices;
  std::uint64_t& serial;
};

struct NoteRequest {
  float pitch = 60.0f;
  float velocity = 0.0f;
  double end = 0.0;
  bool pattern = false;
  std::uint32_t note_index = kNoNote;
  std::uint8_t drum_kind = kNoDrum;
};

// Takes a voice (the first free; else the releasing one with the lowest envelope; else the oldest)
// and starts the note on it in attack, with the timbre's filter and envelope presets.
void start_song_voice(VoicePool pool, float sample_rate, std::uint8_t timbre, const NoteRequest& note) noexcept;

struct SongCursor {
  double position = 0.0;       // beats
  std::uint64_t next_note = 0;  // first event not yet started in this pass
};

struct LayerContext {
  const LayerEvents* layer = nullptr;  // the played layer; null when the variation has none
  float sample_rate = 48000.0f;
  std::uint8_t timbre = 0;
  bool step_mode = false;  // advance mode 2: notes end at their hold_end
};

// Moves the cursor to `position` and, on a note layer, reconciles the note voices with the notes
// sounding there: stale ones release, missing ones start, the next note follows the position.
void seek_note_layer(const LayerContext& context, SongCursor& cursor, VoicePool pool, double position) noexcept;

// One sample of a voice's oscillator for the timbre, before envelope and velocity.
struct VoiceFrame {
  float sample_rate = 48000.0f;
  std::uint8_t timbre = 0;
  std::array<float, 4> choir_detune{1.0f, 1.0f, 1.0f, 1.0f};
  float lowpass = 0.0f;
};
float render_voice(SongVoice& voice, const VoiceFrame& frame, Xorshift32& random) noexcept;

}  // namespace kivo::dsp::song
