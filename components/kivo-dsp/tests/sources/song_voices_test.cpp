// The song source's voice pool: stealing, phase seeding, the presets of each timbre and drum kind,
// and the re-synchronisation of a note layer when the position jumps.

#include <cmath>
#include <cstdint>
#include <numbers>

#include <gtest/gtest.h>

#include "sources/song/source/song_voices.h"

namespace kivo::dsp::song_voices_test {
namespace {

using song::kAttack;
using song::kDecay;
using song::kFree;
using song::kRelease;

// Tests the functions beneath the song source directly, without a source or any audio. Pool owns
// the voices and the serial counter and passes both to start_song_voice() or seek_note_layer();
// the tests then inspect the voices' state, envelope, phases and filters. The serial counts
// starts, so it doubles as a check that no extra note was started. Stealing is tested by writing
// states and envelopes into a full pool by hand. The last test checks the coefficients that the
// timbres derive from the sample rate.
constexpr auto kNoiseTimbre = static_cast<std::uint8_t>(Timbre::kNoise);

struct Pool {
  song::SongVoices voices;
  std::uint64_t serial = 0;
  Pool() { voices.fill(song::free_song_voice()); }
  // The view refers to this pool's own voices and serial, so starts made through it show up in the
  // fields above.
  song::VoicePool pool() { return {voices, serial}; }
  void start(float pitch, std::uint8_t timbre = 0, std::uint8_t drum = song::kNoDrum, float rate = 48000.0f) {
    song::start_song_voice(pool(), rate, timbre, song::NoteRequest{pitch, 1.0f, 4.0, drum != song::kNoDrum,
                                                                    song::kNoNote, drum});
  }
};

float fractional(float x) { return x - std::trunc(x); }

TEST(SongVoicePoolTest, FreeVoicesStartSeededAndSilentStolenOnesKeepTheirState) {
  Pool p;
  p.start(60.0f);
  const song::SongVoice& first = p.voices[0];
  EXPECT_EQ(first.state, kAttack);
  EXPECT_EQ(first.serial, 1u);
  EXPECT_EQ(first.envelope, 0.0f);
  EXPECT_TRUE(std::isnan(first.cached_pitch));
  // The starting phases are spread by the serial, here 1, and by a fixed offset per oscillator.
  // The last one is 0.618034 + 1.084 = 1.702034, which leaves 0.702034.
  const float h = 1.0f * 0.618034f;
  const float offsets[] = {0.0f, 0.271f, 0.542f, 0.813f, 1.084f};
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(first.phases[j], fractional(h + offsets[j])) << j;

  // With the first note this makes 12 starts, so the pool is full and the next one has to steal.
  for (int n = 1; n < 12; ++n) p.start(60.0f + static_cast<float>(n));
  // All voices get the same state and envelope, so that age alone can decide who is stolen.
  for (auto& v : p.voices) {
    v.state = kDecay;
    v.envelope = 0.5f;
    v.phases[0] = 0.25f;
  }
  // The starts above gave out serials 1 to 12, so 0 is older than all of them.
  p.voices[4].serial = 0;  // the oldest
  p.start(80.0f);
  EXPECT_EQ(p.voices[4].pitch, 80.0f);
  EXPECT_EQ(p.voices[4].envelope, 0.5f);  // stolen: level and phases stay
  EXPECT_EQ(p.voices[4].phases[0], 0.25f);
  EXPECT_EQ(p.voices[4].state, kAttack);

  // Releasing voices go first, the lowest envelope, the earlier one on ties.
  p.voices[7].state = kRelease;
  // Three voices are now releasing, at 0.2, 0.1 and 0.1. Voice 9 is taken: it is quieter than
  // voice 7 and comes before voice 10, and the decaying voices at 0.5 are not considered.
  p.voices[7].envelope = 0.2f;
  p.voices[9].state = kRelease;
  p.voices[9].envelope = 0.1f;
  p.voices[10].state = kRelease;
  p.voices[10].envelope = 0.1f;
  p.start(81.0f);
  EXPECT_EQ(p.voices[9].pitch, 81.0f);
  EXPECT_EQ(p.voices[10].state, kRelease);
}

TEST(SongVoicePoolTest, NoiseTimbreDrumsByPitchOrByCode) {
  // Without a drum code the pitch picks the kind, and pitches outside the drum notes give plain
  // noise. A code overrides the pitch: 60 alone is plain noise, but 60 with kSnare is a snare.
  const struct {
    float pitch;
    std::uint8_t drum;
    std::uint8_t kind;
  } cases[] = {
      {36, song::kNoDrum, song::kKick},      {38, song::kNoDrum, song::kSnare},
      {41, song::kNoDrum, song::kSnare},     {42, song::kNoDrum, song::kClosedHat},
      {46, song::kNoDrum, song::kOpenHat},   {49, song::kNoDrum, song::kOpenHat},
      {50, song::kNoDrum, song::kClosedHat}, {60, song::kNoDrum, song::kPlainNoise},
      {34, song::kNoDrum, song::kPlainNoise}, {60, song::kSnare, song::kSnare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pitch);
    Pool p;
    p.start(c.pitch, kNoiseTimbre, c.drum);
    EXPECT_EQ(p.voices[0].drum_kind, c.kind);
  }
}

TEST(SongVoicePoolTest, HatFilterIsAHighPassPulledBelowNyquist) {
  Pool p;
  p.start(42.0f, kNoiseTimbre, song::kNoDrum, 8000.0f);
  const StateVariableFilter& f = p.voices[0].filter_a;
  // The cutoff is held at 0.49 of the rate, 3920 Hz at 8000 Hz. At Nyquist itself the tangent
  // would have no finite value; here g is about 31.8.
  const float g = std::tan(std::numbers::pi_v<float> * 3920.0f / 8000.0f);
  EXPECT_FLOAT_EQ(f.a1, 1.0f / (1.0f + g * (g + 1.4285715f)));
  // These three weights take the input minus k times the band-pass minus the low-pass, which is
  // the high-pass output.
  EXPECT_EQ(f.m0, 1.0f);
  EXPECT_EQ(f.m1, -1.4285715f);
  EXPECT_EQ(f.m2, -1.0f);
  EXPECT_EQ(p.voices[0].env2, 1.0f);
  // The second envelope starts at 1 and falls to 1/e in 35 ms, or 280 samples at this rate.
  EXPECT_FLOAT_EQ(p.voices[0].env2_factor, std::exp(-1.0f / (0.035f * 8000.0f)));
}

TEST(SongVoicePoolTest, ResyncReleasesStaleNotesAndStartsMissingOnesOnce) {
  LayerEvents layer;
  layer.kind = LayerEvents::Kind::kNotes;
  // Each note gives its start, end, hold end, pitch and level. Ends and hold ends differ by one
  // beat, which is what separates the two modes below.
  layer.notes = {{0.0f, 1.0f, 2.0f, 60.0f, 0.8f}, {1.0f, 2.0f, 3.0f, 62.0f, 0.8f}, {2.0f, 3.0f, 4.0f, 64.0f, 1.0f}};
  for (const bool step_mode : {false, true}) {
    SCOPED_TRACE(step_mode);
    // A fresh pool for each mode, so that the serial counts only the notes started in it.
    Pool p;
    song::SongCursor cursor;
    const song::LayerContext context{&layer, 48000.0f, 0, step_mode};
    song::seek_note_layer(context, cursor, p.pool(), 1.5);
    // Inside note 1; in step mode note 0 still rings until its hold end at 2.
    const int expected_sounding = step_mode ? 2 : 1;
    int sounding = 0;
    for (const auto& v : p.voices) sounding += v.sounding() ? 1 : 0;
    EXPECT_EQ(sounding, expected_sounding);
    // Notes 0 and 1 start before 1.5, so note 2 is the next one due.
    EXPECT_EQ(cursor.next_note, 2u);
    EXPECT_EQ(cursor.position, 1.5);
    song::seek_note_layer(context, cursor, p.pool(), 1.6);  // same notes: nothing new
    EXPECT_EQ(p.serial, static_cast<std::uint64_t>(expected_sounding));
    // Going back must also move the cursor back, or note 1 would not start again when its time
    // comes.
    song::seek_note_layer(context, cursor, p.pool(), 0.5);  // before note 1: it releases
    for (const auto& v : p.voices) {
      if (v.note_index == 1) {
        EXPECT_EQ(v.state, kRelease);
      }
    }
    EXPECT_EQ(cursor.next_note, 1u);
  }
  // A pattern layer only moves the position.
  LayerEvents pattern;
  pattern.kind = LayerEvents::Kind::kPattern;
  Pool p;
  song::SongCursor cursor;
  song::seek_note_layer(song::LayerContext{&pattern, 48000.0f, 0, false}, cursor, p.pool(), 3.0);
  EXPECT_EQ(cursor.position, 3.0);
  // No voice was started: a pattern has no list of notes to catch up with.
  EXPECT_EQ(p.serial, 0u);
}

TEST(SongVoicePoolTest, TimbreCoefficientsFollowTheProfiles) {
  const song::TimbreCoefficients square = song::timbre_coefficients(0, 48000.0f);
  // An attack of 2 ms is 96 samples, so the envelope rises by 1/96 per sample.
  EXPECT_FLOAT_EQ(square.attack_step, 1.0f / (0.002f * 48000.0f));
  EXPECT_EQ(square.sustain, 0.75f);
  EXPECT_EQ(square.gain, 0.42f);
  const song::TimbreCoefficients bell = song::timbre_coefficients(static_cast<std::uint8_t>(Timbre::kBell), 48000.0f);
  EXPECT_EQ(bell.sustain, 0.0f);
  const song::TimbreCoefficients pad = song::timbre_coefficients(static_cast<std::uint8_t>(Timbre::kPad), 48000.0f);
  // One-pole smoothing at 2400 Hz: 1 - exp(-0.314) is about 0.27.
  EXPECT_FLOAT_EQ(pad.lowpass, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 2400.0f / 48000.0f));
}

}  // namespace
}  // namespace kivo::dsp::song_voices_test
