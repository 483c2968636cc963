/*
 * Checks compile_variation, which turns one variation of a SongDocument into timed chords, notes,
 * pattern hits and a step grid. Tests take minimal_song, change its variations, and pass it to
 * compiled, which supplies the first variation as the source of inherited values. In the result,
 * layers 0 to 4 are chords, bass, lead, pulse and noise. Pitches are MIDI note numbers and times
 * are in beats.
 */
#include "sources/song/model.h"

#include <gtest/gtest.h>

#include "kivo-dsp/song_notation.h"
#include "songs/song_test_support.h"

namespace kivo::dsp::song_model_test {
using namespace song;
namespace {

using testing::minimal_song;

// Names the text alternative of LayerSpec by index, so the variant's order matters: 0 is notation
// text, 1 a PatternSpec.
LayerSpec notes(std::string text) { return LayerSpec(std::in_place_index<0>, std::move(text)); }

LayerSpec pattern(std::string name, std::optional<std::string> rhythm = std::nullopt,
                  std::optional<float> rate = std::nullopt, std::optional<std::int32_t> octave = std::nullopt,
                  std::optional<float> gate = std::nullopt, std::optional<std::int32_t> span = std::nullopt) {
  // The fields are filled by position, so this must follow the member order of PatternSpec.
  // Arguments left out stay unset, which lets the compiler use its defaults.
  return LayerSpec(std::in_place_index<1>, PatternSpec{std::move(name), std::move(rhythm), rate, octave, gate, span});
}

// Compiles variation `index` of the song with its own key and scale.
std::expected<PreparedVariation, std::string> compiled(const SongDocument& song, std::size_t index = 0) {
  // For index 0 the same variation is passed twice, as base and as target. The parsed key and
  // scale are dereferenced unchecked, so a test must keep both valid.
  return compile_variation(song, song.variations.front(), song.variations.at(index),
                           *parse_key_pitch_class(song.key), *parse_scale_name(song.scale));
}

std::vector<float> pitches(const LayerEvents& layer) {
  std::vector<float> out;
  for (const NoteEvent& event : layer.notes) out.push_back(event.pitch);
  return out;
}

// The tones array has a fixed size and its first tone_count items are in use, so the rest is cut
// off.
std::vector<float> tones(const PreparedChord& chord) {
  return {chord.tones.begin(), chord.tones.begin() + static_cast<std::ptrdiff_t>(chord.tone_count)};
}

TEST(SongCompiler, RoundsTheLoopToWholeBars) {
  struct Case {
    std::optional<std::string> chords;
    std::optional<LayerSpec> lead;
    float want;
  };
  // A song with no timed content, or with just a pattern, still gets one bar of 4 beats. An excess
  // of 0.00005 is taken as rounding noise, while 4.5 goes up to 8, as do chords of 4 + 1 beats.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4.0f},
      {std::nullopt, pattern("arp-up", "x", 4.0f), 4.0f},
      {std::nullopt, notes("C4:4.00005"), 4.0f},
      {std::nullopt, notes("C4:4.5"), 8.0f},
      {"C:4 r:1", std::nullopt, 8.0f},
  };
  for (const Case& c : cases) {
    SongDocument song = minimal_song();
    song.variations.front().chords = c.chords;
    song.variations.front().lead = c.lead;
    auto variation = compiled(song);
    ASSERT_TRUE(variation) << variation.error();
    EXPECT_EQ(variation->loop_beats, c.want);
  }
}

TEST(SongCompiler, ColoursPitchesByTheVariationMode) {
  SongDocument song = minimal_song();
  song.scale = "minor";
  SongVariation& main = song.variations.front();
  main.mode = VariationMode::kMajor;
  main.chords = "Eb";
  main.lead = notes("D#4 D4");
  auto major = compiled(song);
  ASSERT_TRUE(major) << major.error();
  // In C minor recoloured to major, the minor degrees rise a semitone: Eb, G, Bb becomes E, G, B.
  // In the lead D#4 moves from 63 to 64, while D4 stays at 62.
  EXPECT_EQ(tones(major->chords.front()), (std::vector<float>{64, 67, 71}));
  EXPECT_EQ(pitches(major->layers[2]), (std::vector<float>{64, 62}));
  EXPECT_EQ(major->scale, Scale::kMajor);

  song.scale = "major";
  main.mode = VariationMode::kMinor;
  main.lead = notes("E4");
  // The opposite direction lowers the major third, 64 to 63. A mode equal to the song's own scale,
  // as below, changes nothing.
  EXPECT_EQ(pitches(compiled(song)->layers[2]), (std::vector<float>{63}));
  main.mode = VariationMode::kMajor;
  EXPECT_EQ(pitches(compiled(song)->layers[2]), (std::vector<float>{64}));
}

TEST(SongCompiler, VoicesAndTransposesChords) {
  SongDocument song = minimal_song();
  SongVariation& main = song.variations.front();
  main.chords = "C F G/B";
  main.transpose = 2;
  auto variation = compiled(song);
  ASSERT_TRUE(variation) << variation.error();
  // The voicing is built first and then shifted: C is 60, 64, 67, plus 2 gives 62, 66, 69.
  EXPECT_EQ(tones(variation->chords[0]), (std::vector<float>{62, 66, 69}));
  EXPECT_EQ(variation->chords[0].root_pc, 2);
  EXPECT_EQ(variation->key_pc, 2);
  EXPECT_EQ(tones(variation->chords[1]), (std::vector<float>{55, 59, 62}));  // F from 53, +2
  // Pitch classes wrap at 12, so 11 + 2 = 13 becomes 1.
  EXPECT_EQ(variation->chords[2].bass_pc, 1);                                  // B + 2
  // A chord without a duration lasts one bar, so the third starts at 2 * 4.
  EXPECT_EQ(variation->chords[2].start, 8.0f);
  // Three chords of three tones; the slash bass adds no extra note to the chord layer.
  EXPECT_EQ(variation->layers[0].notes.size(), 9u);

  main.transpose = 12;
  main.chords = std::nullopt;
  main.lead = notes("G9");
  // Transposed notes are held within 0 to 127: G9 is 127 already and stays there, and C-1 stays at
  // 0.
  EXPECT_EQ(pitches(compiled(song)->layers[2]), (std::vector<float>{127}));
  main.transpose = -12;
  main.lead = notes("C-1");
  EXPECT_EQ(pitches(compiled(song)->layers[2]), (std::vector<float>{0}));
}

TEST(SongCompiler, InheritsLayersFromTheFirstVariation) {
  SongDocument song = minimal_song();
  song.variations.front().bass = notes("C2:4");
  song.variations.front().steps = VariationSteps::kBeats;
  SongVariation second;
  second.id = "b";
  second.label = "B";
  second.transpose = 1;
  song.variations.push_back(second);
  auto inherited = compiled(song, 1);
  ASSERT_TRUE(inherited) << inherited.error();
  // The bass text comes from the first variation but takes the second one's transposition: C2 is
  // 36, plus 1.
  EXPECT_EQ(pitches(inherited->layers[1]), (std::vector<float>{37}));
  EXPECT_EQ(inherited->step_beats, (std::vector<float>{0, 1, 2, 3}));

  // Blank text is a set value, so it silences the layer rather than inheriting. An empty chord
  // string does the same for the chords.
  song.variations[1].bass = notes("  ");
  song.variations[1].chords = "";
  auto silenced = compiled(song, 1);
  EXPECT_EQ(silenced->layers[1].kind, LayerEvents::Kind::kAbsent);
  EXPECT_TRUE(silenced->chords.empty());
}

TEST(SongCompiler, BuildsPatternHits) {
  SongDocument song = minimal_song();
  SongVariation& main = song.variations.front();
  main.bass = pattern("walk", "x-x.", 0.5f);
  main.pulse = pattern("hold", "xx", std::nullopt, std::nullopt, 0.2f);
  main.noise = pattern("drums", "K.h.S.h");
  auto variation = compiled(song);
  ASSERT_TRUE(variation) << variation.error();
  const LayerEvents& bass = variation->layers[1];
  ASSERT_EQ(bass.hits.size(), 2u);
  // Four steps of half a beat.
  EXPECT_EQ(bass.cycle_beats, 2.0f);
  // The "-" holds the hit for one more full step: 0.425, as in the single-step hit below, plus
  // 0.5.
  EXPECT_FLOAT_EQ(bass.hits[0].length, 0.925f);
  EXPECT_EQ(bass.hits[0].code, static_cast<std::uint8_t>(ToneRole::kBass));
  EXPECT_EQ(bass.hits[1].start, 1.0f);
  EXPECT_FLOAT_EQ(bass.hits[1].length, 0.425f);
  EXPECT_EQ(bass.hits[1].code, static_cast<std::uint8_t>(ToneRole::kThird));
  EXPECT_EQ(bass.hits[0].octave, 2);
  for (const PatternHit& hit : variation->layers[3].hits) EXPECT_EQ(hit.length, 0.25f);
  const LayerEvents& drums = variation->layers[4];
  ASSERT_EQ(drums.hits.size(), 4u);
  // Capital letters are accented and play at full velocity, where the plain "h" below gets 0.75.
  EXPECT_EQ(drums.hits[0].velocity, 1.0f);
  EXPECT_EQ(drums.hits[2].code, 1);  // snare, accented
  EXPECT_EQ(drums.hits[2].velocity, 1.0f);
  EXPECT_EQ(drums.hits[1].velocity, 0.75f);
}

TEST(SongCompiler, RootBassPlaysOneNotePerChordWithoutRangeChecks) {
  SongDocument song = minimal_song();
  song.variations.front().chords = "C/E Am";
  // A rate of 99 and an octave of 9 are refused for other patterns but accepted for "root".
  song.variations.front().bass = pattern("root", std::nullopt, 99.0f, 9);
  auto variation = compiled(song);
  ASSERT_TRUE(variation) << variation.error();
  // The slash chord uses its bass note: E in octave 9 is 120 + 4 = 124. A gives 129, which shows
  // that this pattern is not held to 127.
  EXPECT_EQ(pitches(variation->layers[1]), (std::vector<float>{124, 129}));
}

TEST(SongCompiler, RefusesOutOfRangeVariations) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(SongVariation&);
    std::string want;
  };
  const std::string chords_257 = "[[C:1/8]x16]x16 C:1/8";
  // Each count is one past its limit: 16 * 16 + 1 chords, 32 * 32 + 1 notes, 8 * 64 + 1 beats.
  // Durations of 1/8 keep the first two loops short, at most 1025 / 8 = 128.125 beats, so the
  // 512-beat limit does not interfere. The last two cases fix the order of checks: the whole text
  // is parsed before the count is judged, and a duration is checked before its chord symbol.
  const Case cases[] = {
      {"transpose 13", [](SongVariation& v) { v.transpose = 13; }, "transpose must be -12..12"},
      {"tempo scale 5", [](SongVariation& v) { v.tempo_scale = 5.0f; }, "tempo_scale must be 0.25..4"},
      {"rate 5", [](SongVariation& v) { v.lead = pattern("arp-up", std::nullopt, 5.0f); }, "pattern rate must be 1/16..4 beats"},
      {"gate 0", [](SongVariation& v) { v.lead = pattern("arp-up", std::nullopt, std::nullopt, std::nullopt, 0.0f); },
       "pattern gate must be 0.05..1"},
      {"span 4 on stab", [](SongVariation& v) { v.lead = pattern("stab", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4); },
       "arpeggio span must be 1..3 octaves"},
      {"octave 8", [](SongVariation& v) { v.lead = pattern("arp-up", std::nullopt, std::nullopt, 8); }, "pattern octave must be 0..7"},
      {"unknown pattern", [](SongVariation& v) { v.lead = pattern("root"); }, "unknown pattern 'root'"},
      {"empty rhythm", [](SongVariation& v) { v.lead = pattern("arp-up", "  "); }, "rhythm must have 1..64 steps"},
      {"65 steps", [](SongVariation& v) { v.lead = pattern("arp-up", std::string(65, 'x')); }, "rhythm must have 1..64 steps"},
      {"bad step", [](SongVariation& v) { v.lead = pattern("arp-up", "x.k"); }, "unknown rhythm step 'k' (x, X, ., -)"},
      {"x in drums", [](SongVariation& v) { v.noise = pattern("drums", "k.X"); }, "unknown drum 'x' (k, s, h, o, ., -)"},
      {"257 chords", [](SongVariation& v) { v.chords = "[[C:1/8]x16]x16 C:1/8"; }, "more than 256 chords"},
      {"1025 notes", [](SongVariation& v) { v.lead = notes("[[C4:1/8]x32]x32 C4:1/8"); }, "more than 1024 notes in a layer"},
      {"513 beats", [](SongVariation& v) { v.lead = notes("[C4:64]x8 C4:1"); }, "the loop is longer than 512 beats"},
      {"parse error wins over the count", [](SongVariation& v) { v.chords = "[[C:1/8]x16]x16 C:1/8 H"; }, "bad chord 'H'"},
      {"duration before symbol", [](SongVariation& v) { v.chords = "H:0"; }, "duration '0' must be 0.03125..64 beats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SongDocument song = minimal_song();
    c.change(song.variations.front());
    auto variation = compiled(song);
    ASSERT_FALSE(variation);
    EXPECT_EQ(variation.error(), c.want);
  }
  SongDocument song = minimal_song();
  // Exactly 256 chords are still accepted.
  song.variations.front().chords = "[[C:1/8]x16]x16";
  EXPECT_TRUE(compiled(song));
}

TEST(SongCompiler, GivesNotesTheirHoldEndsAndBuildsTheStepGrid) {
  SongDocument song = minimal_song();
  SongVariation& main = song.variations.front();
  main.chords = "C:2 F:2";
  main.lead = notes("r:1 C4:0.5 r:0.5 E4:1");
  auto variation = compiled(song);
  ASSERT_TRUE(variation) << variation.error();
  const auto& lead = variation->layers[2].notes;
  ASSERT_EQ(lead.size(), 2u);
  EXPECT_EQ(lead[0].end, 1.5f);
  // A note's hold runs to the next onset, across the rest from 1.5 to 2. The last note has no
  // successor and holds to the end of the loop at 4.
  EXPECT_EQ(lead[0].hold_end, 2.0f);
  EXPECT_EQ(lead[1].hold_end, 4.0f);
  // The grid merges the onsets of chords (0 and 2) and lead (1 and 2), and a shared onset appears
  // once.
  EXPECT_EQ(variation->step_beats, (std::vector<float>{0, 1, 2}));
  // Chord tones start together and share the next onset.
  EXPECT_EQ(variation->layers[0].notes[0].hold_end, 2.0f);
  EXPECT_EQ(variation->layers[0].notes[1].hold_end, 2.0f);

  main.lead = pattern("arp-up");
  // Pattern hits add no steps, so the chord onsets remain. With the chords gone as well, the grid
  // falls back to one step per beat.
  EXPECT_EQ(compiled(song)->step_beats, (std::vector<float>{0, 2}));
  main.chords = std::nullopt;
  EXPECT_EQ(compiled(song)->step_beats, (std::vector<float>{0, 1, 2, 3}));
}

TEST(SongCompiler, ResolvesTimbresAndTempo) {
  SongDocument song = minimal_song();
  song.timbres.bass = Timbre::kOrgan;
  song.variations.front().timbres.lead = Timbre::kBell;
  SongVariation second;
  second.id = "b";
  second.label = "B";
  second.tempo_scale = 0.5f;
  second.timbres.bass = Timbre::kReed;
  song.variations.push_back(second);
  auto variation = compiled(song, 1);
  ASSERT_TRUE(variation) << variation.error();
  // The variation's own bass timbre wins over the song's organ, and the lead is inherited from the
  // first variation. The other three are the defaults of their layers.
  EXPECT_EQ(variation->timbres, (std::array<Timbre, 5>{Timbre::kPad, Timbre::kReed, Timbre::kBell, Timbre::kPulse,
                                                       Timbre::kNoise}));
  // The scale multiplies the song tempo: 120 * 0.5.
  EXPECT_EQ(variation->tempo_bpm, 60.0f);
}

}  // namespace
}  // namespace kivo::dsp::song_model_test
