/*
 * Pins the song notation parsers to tables of input and expected text, covering note lines,
 * durations, note tokens, chord symbols, keys and scale names. The first four tests turn a
 * parser's std::expected result into one string through shown, so accepted and refused inputs
 * share a table and one comparison. Error messages are therefore checked word for word, and
 * rewording one in the parser breaks its row here. Rows don't depend on each other, and the
 * offending input is printed after a mismatch.
 */
#include "kivo-dsp/song_notation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/music_scales.h"

namespace kivo::dsp::song_notation_test {
namespace {

// The space goes in only once out holds text, so {"C4", "D4"} gives "C4 D4" and an empty list
// gives "".
std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) out.append(out.empty() ? "" : " ").append(token);
  return out;
}

// A result as text: the tokens, or "error: <message>".
template <class T, class F>
std::string shown(const std::expected<T, std::string>& result, F&& show) {
  // show runs only on success, since reading error() from a result that holds a value is
  // undefined.
  return result ? show(*result) : "error: " + result.error();
}

TEST(SongNotation, TokenizesAndExpandsRepeatGroups) {
  struct Case {
    std::string_view line;
    std::string want;
  };
  // A count outside 1..64 gets the range text, while a missing number, a minus sign or one too big
  // to parse is a bad repeat. Four bracket levels pass and five fail. The token limit applies to
  // the expanded line: 2 * 64 * 64 = 8192 is refused, and so is 256 + 64 + 4096 = 4416, although
  // its last group alone would just fit. The literal before "D4" is split because the hex escape
  // would otherwise swallow D and 4.
  const Case cases[] = {
      {"[C4 D4]x2 E4", "C4 D4 C4 D4 E4"},
      {"[C4 D4] x2 E4", "C4 D4 C4 D4 E4"},
      {"[C4 D4] E4", "C4 D4 E4"},
      {"[C4]x+3", "C4 C4 C4"},
      {"C4|D4", "C4 D4"},
      {"  |  ", ""},
      {"[ [ [ [ C4 ] ] ] ]", "C4"},
      {"C4\xE3\x80\x80" "D4", "C4 D4"},
      {"x3 C4", "x3 C4"},
      {"[[[[[C4]]]]]", "error: repeat groups nest too deeply"},
      {"[C4]x0", "error: repeat count 'x0' must be 1..64"},
      {"[C4]x65", "error: repeat count 'x65' must be 1..64"},
      {"[C4]x", "error: bad repeat 'x'"},
      {"[C4]x+", "error: bad repeat 'x+'"},
      {"[C4]x-1", "error: bad repeat 'x-1'"},
      {"[C4]xylophone", "error: bad repeat 'xylophone'"},
      {"[C4]x99999999999999999999", "error: bad repeat 'x99999999999999999999'"},
      {"C4 ]", "error: unbalanced ']'"},
      {"[C4", "error: unbalanced '['"},
      {"[[C4 D4]x64]x64", "error: more than 4096 tokens"},
      {"[C4 D4 E4 F4]x64 [C4]x64 [[C4]x64]x64", "error: more than 4096 tokens"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(tokenize_note_line(c.line), joined), c.want) << c.line;
  }
}

TEST(SongNotation, ReadsDurations) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // Wanted values pass through the same std::to_string as parsed ones, so both sides round to six
  // decimals: 0.1f becomes "0.100000".
  const auto beats = [](float value) { return std::to_string(value); };
  // Both ends of the range, 0.03125 and 64, are accepted. "nan" is read as a number and then fails
  // the range check, whereas a zero denominator is already a bad duration.
  const Case cases[] = {
      {"1/2", beats(0.5f)},   {"3/2", beats(1.5f)},   {".5", beats(0.5f)},  {"2.", beats(2.0f)},
      {"1e-1", beats(0.1f)},  {"64", beats(64.0f)},   {"0.03125", beats(0.03125f)},
      {"1/0", "error: bad duration '1/0'"},
      {"abc", "error: bad duration 'abc'"},
      {"", "error: bad duration ''"},
      {"0.01", "error: duration '0.01' must be 0.03125..64 beats"},
      {"nan", "error: duration 'nan' must be 0.03125..64 beats"},
      {"65", "error: duration '65' must be 0.03125..64 beats"},
      {"-1", "error: duration '-1' must be 0.03125..64 beats"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_duration_beats(c.text), beats), c.want) << c.text;
}

TEST(SongNotation, ReadsNoteTokens) {
  struct Case {
    std::string_view token;
    std::string want;  // "midi beats accent", "rest beats" or an error
  };
  // The accent mark would be printed for a rest too, so the "r!" row, which wants none, shows that
  // the parser drops accents on rests.
  const auto show = [](const NoteToken& note) {
    if (note.is_rest) return "rest " + std::to_string(note.beats) + (note.accent ? " !" : "");
    return std::to_string(note.midi) + " " + std::to_string(note.beats) + (note.accent ? " !" : "");
  };
  const std::string one = std::to_string(1.0f);
  // The number is 12 * (octave + 1) + pitch class, so C4 is 60 and G9 is 127. Accidentals wrap
  // inside the written octave: Cb4 is 60 + 11 = 71, not 59, and B#4 is 60, not 72. G#9 has a legal
  // octave but reaches 128. "H4!:2" is reported as 'H4' because accent and duration are cut off
  // first.
  const Case cases[] = {
      {"C4", "60 " + one},
      {"A4", "69 " + one},
      {"C-1", "0 " + one},
      {"G9", "127 " + one},
      {"Cb4", "71 " + one},
      {"B#4", "60 " + one},
      {"cs4", "61 " + one},
      {"Db-1", "1 " + one},
      {"C4:1/2", "60 " + std::to_string(0.5f)},
      {"E4!", "64 " + one + " !"},
      {"!E4:2", "64 " + std::to_string(2.0f) + " !"},
      {"r", "rest " + one},
      {"R", "rest " + one},
      {"r:2", "rest " + std::to_string(2.0f)},
      {"r!", "rest " + one},
      {"G#9", "error: note 'G#9' is outside MIDI 0..127"},
      {"C10", "error: octave of 'C10' must be -1..9"},
      {"C", "error: note 'C' needs an octave"},
      {"-", "error: note '-' needs an octave"},
      {"", "error: note '' needs an octave"},
      {"H4", "error: bad note 'H4'"},
      {"C##4", "error: bad note 'C##4'"},
      {"H4!:2", "error: bad note 'H4'"},
      {"x3", "error: bad note 'x3'"},
      {"C4x", "error: bad octave in 'C4x'"},
      {"C4:0.01", "error: duration '0.01' must be 0.03125..64 beats"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_note_token(c.token, 1.0f), show), c.want) << c.token;
}

TEST(SongNotation, ReadsChordSymbols) {
  struct Case {
    std::string_view text;
    std::string want;  // "root/bass: intervals", "none" or an error
  };
  const auto show = [](const ChordToken& chord) {
    if (!chord.is_chord) return std::string("none");
    std::string out = std::to_string(chord.root_pc) + "/" + std::to_string(chord.bass_pc) + ":";
    for (std::size_t index = 0; index < chord.interval_count; ++index) out += " " + std::to_string(chord.intervals[index]);
    return out;
  };
  // Without a slash the bass equals the root. Intervals count semitones from the root and may pass
  // the octave, as the 14 in F#m9 does. An "s" is a sharp in the bass of "C/Fs" but an unknown
  // quality in "Cs". Case matters for rests: "r" means no chord, "R" is an error.
  const Case cases[] = {
      {"C", "0/0: 0 4 7"},
      {"G/B", "7/11: 0 4 7"},
      {"Am7", "9/9: 0 3 7 10"},
      {"cm", "0/0: 0 3 7"},
      {"Bbmaj7", "10/10: 0 4 7 11"},
      {"C/Fs", "0/6: 0 4 7"},
      {"F#m9", "6/6: 0 3 7 10 14"},
      {"D5", "2/2: 0 7"},
      {"E+", "4/4: 0 4 8"},
      {"N", "none"},
      {"-", "none"},
      {"r", "none"},
      {"R", "error: bad chord 'R'"},
      {"x3", "error: bad chord 'x3'"},
      {"/E", "error: bad chord '/E'"},
      {"C/", "error: bad slash bass in 'C/'"},
      {"Cs", "error: unknown chord quality 's' in 'Cs'"},
      {"CMaj7", "error: unknown chord quality 'Maj7' in 'CMaj7'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_chord_symbol(c.text), show), c.want) << c.text;
}

TEST(SongNotation, ReadsKeysAndScales) {
  struct Case {
    std::string_view text;
    int want;  // -1: refused
  };
  // Only the first letter may be in either case: "bb" is B flat, 10, but "CB" is refused. Results
  // wrap within 0..11, so Cb is 11 and B# is 0.
  const Case cases[] = {{"a", 9},  {"Bb", 10}, {"bb", 10}, {"C#", 1},  {"Cs", 1},  {"Fb", 4},  {"Cb", 11},
                        {"B#", 0}, {"H", -1},  {"C##", -1}, {"Cm", -1}, {"", -1},   {"CB", -1}};
  for (const Case& c : cases) EXPECT_EQ(parse_key_pitch_class(c.text).value_or(-1), c.want) << c.text;

  // Ties the order of kScaleNames to the Scale enumerators: the name at position index must parse
  // to the enumerator with that value, so reordering one without the other fails here.
  for (std::size_t index = 0; index < kScaleCount; ++index) {
    EXPECT_EQ(parse_scale_name(kScaleNames[index]), static_cast<Scale>(index));
  }
  EXPECT_FALSE(parse_scale_name("Minor"));
  EXPECT_TRUE(scale_contains(Scale::kBlues, 6));
  EXPECT_FALSE(scale_contains(Scale::kMajorPentatonic, 5));
  EXPECT_TRUE(scale_contains(Scale::kMinor, 15));  // reduced to 3
}

}  // namespace
}  // namespace kivo::dsp::song_notation_test
