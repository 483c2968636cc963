/*
 * Turns the text notation of songs into numbers. tokenize_note_line flattens a line into plain
 * tokens, with expand_repeat_groups unrolling its bracketed repeats. parse_note_token reads one
 * such token, handing the part after a colon to parse_duration_beats and the letter to
 * parse_key_pitch_class. Chord symbols use the same pitch-class parser, then a table of qualities.
 * No function keeps state between calls; refused input comes back as an empty optional or as an
 * error text.
 */
#include "kivo-dsp/song_notation.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo-base/json_write.h"
#include "kivo-base/unicode.h"

namespace kivo::dsp {
namespace {

// One chord suffix with its semitones above the root. The array has room for six, so `count` says
// how many are real: "5" uses two, and the zeros behind them are padding, not further roots.
struct Quality {
  std::string_view name;
  std::array<std::int32_t, 6> intervals;
  std::size_t count;
};

// Names are matched whole and with their case, so the order of the rows has no effect, while "M7"
// and "m7" stay different chords (0 4 7 11 against 0 3 7 10).
constexpr Quality kQualities[] = {
    {"", {0, 4, 7}, 3},          {"maj", {0, 4, 7}, 3},        {"m", {0, 3, 7}, 3},
    {"min", {0, 3, 7}, 3},       {"7", {0, 4, 7, 10}, 4},      {"maj7", {0, 4, 7, 11}, 4},
    {"M7", {0, 4, 7, 11}, 4},    {"m7", {0, 3, 7, 10}, 4},     {"mmaj7", {0, 3, 7, 11}, 4},
    {"dim", {0, 3, 6}, 3},       {"dim7", {0, 3, 6, 9}, 4},    {"m7b5", {0, 3, 6, 10}, 4},
    {"aug", {0, 4, 8}, 3},       {"+", {0, 4, 8}, 3},          {"sus2", {0, 2, 7}, 3},
    {"sus4", {0, 5, 7}, 3},      {"sus", {0, 5, 7}, 3},        {"5", {0, 7}, 2},
    {"6", {0, 4, 7, 9}, 4},      {"m6", {0, 3, 7, 9}, 4},      {"add9", {0, 4, 7, 14}, 4},
    {"madd9", {0, 3, 7, 14}, 4}, {"9", {0, 4, 7, 10, 14}, 5}, {"m9", {0, 3, 7, 10, 14}, 5},
    {"maj9", {0, 4, 7, 11, 14}, 5},
};

// A decimal floating-point literal read whole into the nearest f32: optional sign, digits with an
// optional fraction and exponent (".5", "2." and "1e-1" included), or nan / inf / infinity.
std::optional<float> parse_float_literal(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without the
  // second test "+-1" would then pass as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Beyond the f32 range the nearest value is infinite or zero; the range check refuses both.
    const bool negative = text.front() == '-';
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find("e-") != std::string_view::npos;
    if (end != text.data() + text.size()) return std::nullopt;
    if (tiny) return negative ? -0.0f : 0.0f;
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // Stopping early counts as failure: for "0.5x" from_chars reads 0.5 and leaves `end` at the x.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars takes "nan(chars)"; only the plain spellings are literals here.
  if (std::isnan(value) && text.find('(') != std::string_view::npos) return std::nullopt;
  return value;
}

// Reads a whole decimal integer. A leading plus, trailing characters and values beyond 32 bits are
// refused.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string shortest_f32_text(float value) {
  return base::json::format_f32(value, base::json::FloatFormat{13, -6, false, true});
}

// Classes count from C = 0, while the letter table starts at A. The final wrap brings accidentals
// back into 0..11: "Cb" gives -1 and becomes 11, "B#" gives 12 and becomes 0.
std::optional<std::int32_t> parse_key_pitch_class(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  char letter = text.front();
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  static constexpr std::int32_t kLetterClass[] = {9, 11, 0, 2, 4, 5, 7};
  if (letter < 'A' || letter > 'G') return std::nullopt;
  std::int32_t pitch_class = kLetterClass[letter - 'A'];
  if (text.size() == 2) {
    switch (text[1]) {
      case '#':
      case 's': pitch_class += 1; break;
      case 'b': pitch_class -= 1; break;
      default: return std::nullopt;
    }
  } else if (text.size() > 2) {
    return std::nullopt;
  }
  return (pitch_class + 12) % 12;
}

// Copies tokens from `position` on and calls itself for each "[". All levels share `position`. A
// nested call returns with it still on the closing "]", which the caller checks and steps over;
// reaching the end of the tokens inside a group is therefore an error, as is a "]" at depth 0. The
// depth limit bounds the recursion.
std::expected<std::vector<std::string>, std::string> expand_repeat_groups(
    const std::vector<std::string_view>& tokens, std::size_t& position, int depth) {
  if (depth > kMaxRepeatDepth) return std::unexpected(std::string("repeat groups nest too deeply"));
  const auto too_many = [] { return std::unexpected(fmt::format("more than {} tokens", kMaxLineTokens)); };
  std::vector<std::string> out;
  while (position < tokens.size()) {
    const std::string_view token = tokens[position];
    if (token == "]") {
      if (depth == 0) return std::unexpected(std::string("unbalanced ']'"));
      return out;
    }
    if (token != "[") {
      out.emplace_back(token);
      // Tested after the push, so a list of exactly kMaxLineTokens still passes.
      if (out.size() > kMaxLineTokens) return too_many();
      ++position;
      continue;
    }
    ++position;
    auto inner = expand_repeat_groups(tokens, position, depth + 1);
    if (!inner) return inner;
    if (position >= tokens.size() || tokens[position] != "]") return std::unexpected(std::string("unbalanced '['"));
    ++position;
    // A group without a count is copied once. A token starting with x is read as a count just
    // here, right behind a "]"; elsewhere it is copied like any other token. "[ C4 D4 ] x2"
    // becomes C4 D4 C4 D4.
    std::uint64_t count = 1;
    if (position < tokens.size() && tokens[position].starts_with('x')) {
      const std::string_view repeat = tokens[position];
      std::string_view digits = repeat.substr(1);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      const auto bad_repeat = [&] { return std::unexpected(fmt::format("bad repeat '{}'", repeat)); };
      if (digits.empty()) return bad_repeat();
      for (char c : digits) {
        if (c < '0' || c > '9') return bad_repeat();
      }
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
      // A count too large for 64 bits sets `error`, so it is reported as a bad repeat instead of
      // wrapping into the accepted range.
      if (error != std::errc{} || end != digits.data() + digits.size()) return bad_repeat();
      if (count < 1 || count > kMaxRepeatCount) {
        return std::unexpected(fmt::format("repeat count '{}' must be 1..64", repeat));
      }
      ++position;
    }
    for (std::uint64_t copy = 0; copy < count; ++copy) {
      // Checked per copy so a group repeated 64 times never builds more than the budget.
      if (out.size() + inner->size() > kMaxLineTokens) return too_many();
      out.insert(out.end(), inner->begin(), inner->end());
    }
  }
  if (depth > 0) return std::unexpected(std::string("unbalanced '['"));
  return out;
}

// Puts spaces round the brackets so that "[C4 D4]x2" splits into "[", "C4", "D4", "]" and "x2". A
// bar line becomes a space: it separates tokens but leaves none of its own.
std::expected<std::vector<std::string>, std::string> tokenize_note_line(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '[') {
      spaced.append(" [ ");
    } else if (c == ']') {
      spaced.append(" ] ");
    } else if (c == '|') {
      spaced.push_back(' ');
    } else {
      spaced.push_back(c);
    }
  }
  // The pieces are views into `spaced`, so it must stay unchanged until the expansion is done. The
  // result holds its own strings and can outlive it.
  const std::vector<std::string_view> pieces = base::unicode::split_white_space(spaced);
  std::size_t position = 0;
  auto expanded = expand_repeat_groups(pieces, position, 0);
  if (!expanded) return expanded;
  if (position < pieces.size()) return std::unexpected(std::string("unbalanced ']'"));
  return expanded;
}

// Accepts a plain number or a fraction split at the first slash: "3/4" gives 0.75. In "1/2/3" the
// denominator text is "2/3", which is no number, so the whole is refused.
std::expected<float, std::string> parse_duration_beats(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("bad duration '{}'", text)); };
  float value = 0.0f;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const auto numerator = parse_float_literal(text.substr(0, slash));
    const auto denominator = parse_float_literal(text.substr(slash + 1));
    if (!numerator || !denominator || *denominator == 0.0f) return bad();
    value = *numerator / *denominator;
  } else {
    const auto whole = parse_float_literal(text);
    if (!whole) return bad();
    value = *whole;
  }
  // NaN compares false against both limits and would slip through them, hence the separate finite
  // test.
  if (!std::isfinite(value) || value < kMinDurationBeats || value > kMaxDurationBeats) {
    return std::unexpected(fmt::format("duration '{}' must be {}..{} beats", text,
                                       shortest_f32_text(kMinDurationBeats), shortest_f32_text(kMaxDurationBeats)));
  }
  return value;
}

// Takes the token apart from the outside in: accent marks, then the duration behind the colon,
// then the octave, then the letter. "C4!:1/2" is an accented note 60 lasting half a beat.
std::expected<NoteToken, std::string> parse_note_token(std::string_view token, float default_beats) {
  NoteToken note;
  std::string plain;
  plain.reserve(token.size());
  // The accent mark may stand anywhere, even inside the duration, because it is filtered out
  // before the rest is parsed.
  for (char c : token) {
    if (c == '!') {
      note.accent = true;
    } else {
      plain.push_back(c);
    }
  }
  std::string_view text = plain;
  note.beats = default_beats;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    auto beats = parse_duration_beats(text.substr(colon + 1));
    if (!beats) return std::unexpected(std::move(beats.error()));
    note.beats = *beats;
    text = text.substr(0, colon);
  }
  // Tested after the duration, so "r:2" is a rest of two beats. An accent on a rest is dropped.
  if (text == "r" || text == "R") {
    note.is_rest = true;
    note.accent = false;
    return note;
  }
  std::size_t octave_at = std::string_view::npos;
  // The search starts behind the letter and stops at the first digit or minus, so any accidental
  // stays with the letter: "F#-1" splits into "F#" and "-1".
  for (std::size_t index = 1; index < text.size(); ++index) {
    if (text[index] == '-' || (text[index] >= '0' && text[index] <= '9')) {
      octave_at = index;
      break;
    }
  }
  if (octave_at == std::string_view::npos) return std::unexpected(fmt::format("note '{}' needs an octave", text));
  const auto pitch_class = parse_key_pitch_class(text.substr(0, octave_at));
  if (!pitch_class) return std::unexpected(fmt::format("bad note '{}'", text));
  const auto octave = parse_i32(text.substr(octave_at));
  if (!octave) return std::unexpected(fmt::format("bad octave in '{}'", text));
  if (*octave < -1 || *octave > 9) return std::unexpected(fmt::format("octave of '{}' must be -1..9", text));
  // Octave -1 starts at MIDI 0, so "C4" is 12 * 5 + 0 = 60. Octave 9 fits up to "G9" = 127; "A9"
  // would be 129 and is refused below.
  note.midi = 12 * (*octave + 1) + *pitch_class;
  if (note.midi < 0 || note.midi > 127) return std::unexpected(fmt::format("note '{}' is outside MIDI 0..127", text));
  return note;
}

// A rest symbol returns the default token; `is_chord` is set when a quality row matches. "Am7/G"
// gives root 9, intervals 0 3 7 10 and bass 7.
std::expected<ChordToken, std::string> parse_chord_symbol(std::string_view text) {
  ChordToken chord;
  if (text == "-" || text == "N" || text == "r") return chord;
  std::string_view proper = text;
  std::optional<std::int32_t> slash_bass;
  // The slash is cut off first, so what follows it must be a note name: "C6/9" is refused because
  // of its "9".
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    slash_bass = parse_key_pitch_class(text.substr(slash + 1));
    if (!slash_bass) return std::unexpected(fmt::format("bad slash bass in '{}'", text));
    proper = text.substr(0, slash);
  }
  // An "s" is not taken as a sharp here, although parse_key_pitch_class would accept it. Otherwise
  // "Csus4" would split into "Cs" and "us4".
  const std::size_t root_length = proper.size() >= 2 && (proper[1] == 'b' || proper[1] == '#') ? 2 : 1;
  if (proper.size() < root_length) return std::unexpected(fmt::format("bad chord '{}'", text));
  const auto root = parse_key_pitch_class(proper.substr(0, root_length));
  if (!root) return std::unexpected(fmt::format("bad chord '{}'", text));
  const std::string_view quality = proper.substr(root_length);
  for (const Quality& row : kQualities) {
    if (row.name != quality) continue;
    chord.is_chord = true;
    chord.intervals = row.intervals;
    chord.interval_count = row.count;
    chord.root_pc = *root;
    chord.bass_pc = slash_bass.value_or(*root);
    return chord;
  }
  return std::unexpected(fmt::format("unknown chord quality '{}' in '{}'", quality, text));
}

}  // namespace kivo::dsp
