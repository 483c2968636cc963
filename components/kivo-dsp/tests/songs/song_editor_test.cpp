/*
 * Turns the few fields of the simple song form into a full song: a progression of scale degrees or
 * chord names becomes a chord line, and preset names become patterns. The result has a main
 * variation, a calm one and one in the opposite mode. Faults come back as a single message, some
 * from the conversion itself and some from the validation of the finished song, so the tests check
 * the text of both.
 */
#include "kivo-dsp/song_editor.h"

#include <gtest/gtest.h>

namespace kivo::dsp::song_editor_test {
namespace {

// Presets, timbres and melody stay at their defaults, so tests set only those they are about.
SimpleSongSpec spec_with(std::string key, std::string scale, std::string progression) {
  SimpleSongSpec song_spec;
  song_spec.title = "Song";
  song_spec.key = std::move(key);
  song_spec.scale = std::move(scale);
  song_spec.tempo_bpm = 100.0f;
  song_spec.progression = std::move(progression);
  return song_spec;
}

TEST(SongEditor, ConvertsProgressions) {
  struct Case {
    std::string key;
    std::string scale;
    std::string progression;
    std::string want;  // the chord line, or the error
  };
  // The case of a numeral sets the quality: in C, vi gives Am and even the mixed Iv gives Fm.
  // Altered degrees are spelled with sharps, so bVII is A#. Text that is a chord name already,
  // such as b7 or Am7:2, is kept as it stands, so b7 is a chord on B and not a lowered degree. The
  // limit applies after repeats are expanded: 33 + 32 makes 65 chords, one too many.
  const Case cases[] = {
      {"C", "major", "I V vi IV", "C G Am F"},
      {"C", "major", "I | IV | V | I", "C F G C"},
      {"C", "major", "ii7:2 V7:2 Imaj7:4", "Dm7:2 G7:2 Cmaj7:4"},
      {"C", "major", "bVII viio #iv bIII", "A# Bdim F#m D#"},
      {"D", "major", "IV:2", "G:2"},
      {"A", "minor", "i iv v", "Am Dm Em"},
      {"A", "minor", "III VII", "C G"},
      {"C", "major", "b7 Am7:2 N r Iv", "b7 Am7:2 N r Fm"},
      {"C", "major", "vi\xC2\xB0 Vdim", "Adim Gdim"},
      {"C", "major", "[I V]x2", "C G C G"},
      {"C", "major", "V9", "'V9' is not a chord or a scale degree"},
      {"C", "major", "IX", "'IX' is not a chord or a scale degree"},
      {"C", "major", "   ", "the progression is empty"},
      {"C", "major", "[I]x33 [I]x32", "a progression has at most 64 chords"},
      {"C", "major", "[I", "unbalanced '['"},
      {"H", "major", "I", "bad key 'H'"},
      {"C", "Major", "I", "scale must be major or minor, not 'Major'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progression);
    auto song = parse_song_editor_text(spec_with(c.key, c.scale, c.progression), "edited");
    // Folds the chord line and the error into one string, so that one table column can serve both
    // outcomes.
    const std::string got = song ? song->variations.front().chords.value_or("<unset>") : song.error();
    EXPECT_EQ(got, c.want);
  }
}

// The title is trimmed before it is cut, so 64 letters remain of the 70 and no space counts. The
// key bb comes out as A#, the same pitch spelled with a sharp.
TEST(SongEditor, BuildsThreeVariationsFromPresets) {
  SimpleSongSpec song_spec = spec_with("bb", "minor", "i VI");
  song_spec.title = "  " + std::string(70, 't') + " ";
  song_spec.arp = "stabs";
  song_spec.bass = "walk";
  song_spec.drums = "four";
  song_spec.timbres = {"", "organ", "", "", "", "ignored"};
  song_spec.melody = "  A#4 C5  ";
  auto song = parse_song_editor_text(song_spec, "edited");
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->key, "A#");
  EXPECT_EQ(song->title, std::string(64, 't'));
  EXPECT_EQ(song->style, "custom");
  EXPECT_EQ(song->provenance.origin, SongOrigin::kInApp);
  // Timbres go by position, an empty name leaves its layer unset, and the sixth entry is dropped
  // without being checked as a name.
  EXPECT_EQ(song->timbres, (LayerTimbres{std::nullopt, Timbre::kOrgan, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_EQ(song->variations.size(), 3u);
  const SongVariation& main = song->variations[0];
  EXPECT_EQ(std::get<std::string>(*main.lead), "A#4 C5");
  EXPECT_EQ(std::get<PatternSpec>(*main.bass), (PatternSpec{"walk", std::nullopt, 1.0f, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<PatternSpec>(*main.pulse), (PatternSpec{"stab", "x..x..x.", 0.5f, 4, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<PatternSpec>(*main.noise), (PatternSpec{"drums", "k.h.K.h.k.h.K.ho", 0.25f, 4, std::nullopt, std::nullopt}));
  const SongVariation& calm = song->variations[1];
  EXPECT_EQ(calm.tempo_scale, 0.85f);
  EXPECT_FALSE(calm.chords);
  EXPECT_EQ(std::get<PatternSpec>(*calm.pulse).rhythm, "x...");
  EXPECT_EQ(std::get<PatternSpec>(*calm.bass), (PatternSpec{"root", std::nullopt, 1.0f, 2, std::nullopt, std::nullopt}));
  // An empty string is a layer that is set but plays nothing, which differs from one that is not
  // set at all.
  EXPECT_EQ(std::get<std::string>(*calm.noise), "");
  EXPECT_EQ(song->variations[2].id, "major");
  EXPECT_EQ(song->variations[2].mode, VariationMode::kMajor);

  // Without an arpeggio the main variation has no pulse at all, while the calm one has an empty
  // one. The blank title falls back to a default name.
  song_spec.arp = "none";
  song_spec.title = " ";
  auto plain = parse_song_editor_text(song_spec, "edited");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->title, "My song");
  EXPECT_FALSE(plain->variations[0].pulse);
  EXPECT_EQ(std::get<std::string>(*plain->variations[1].pulse), "");
}

// Unknown preset and timbre names are refused by the editor and must match exactly, including
// case. The tempo and melody faults have the wording of song validation, the melody one with the
// id of the main variation in front.
TEST(SongEditor, RefusesUnknownNamesAndLeavesRangesToValidation) {
  struct Case {
    std::string name;
    void (*change)(SimpleSongSpec&);
    std::string want;
  };
  const Case cases[] = {
      {"timbre Pad", [](SimpleSongSpec& s) { s.timbres = {"Pad"}; }, "unknown timbre 'Pad'"},
      {"bass preset", [](SimpleSongSpec& s) { s.bass = "Root"; }, "unknown bass preset 'Root'"},
      {"arpeggio preset", [](SimpleSongSpec& s) { s.arp = "up-32"; }, "unknown arpeggio preset 'up-32'"},
      {"drum preset Basic", [](SimpleSongSpec& s) { s.drums = "Basic"; }, "unknown drum preset 'Basic'"},
      {"tempo 20", [](SimpleSongSpec& s) { s.tempo_bpm = 20.0f; }, "tempo_bpm must be 30..300"},
      {"bad melody", [](SimpleSongSpec& s) { s.melody = "H4"; }, "variation 'main': bad note 'H4'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleSongSpec song_spec = spec_with("C", "major", "I IV V I");
    c.change(song_spec);
    auto song = parse_song_editor_text(song_spec, "edited");
    ASSERT_FALSE(song);
    EXPECT_EQ(song.error(), c.want);
  }
}

}  // namespace
}  // namespace kivo::dsp::song_editor_test
