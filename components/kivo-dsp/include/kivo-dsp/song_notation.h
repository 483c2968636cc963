#pragma once
// The song notation: chord lines, note lines and their tokens.
//
//   auto tokens = kivo::dsp::tokenize_note_line("[C4 D4]x2 E4:2");  // C4 D4 C4 D4 E4:2
//   auto note = kivo::dsp::parse_note_token("E4!:2", 1.0f);          // midi 64, 2 beats, accented
//   auto chord = kivo::dsp::parse_chord_symbol("Am7/G");             // root 9, bass 7, 0 3 7 10
//
// Bars ("|") are visual; "[" ... "]" groups repeat with a count token "x2" (1..64, four levels at
// most, 4096 tokens after expansion). Durations are beats, "1/2" or "0.5", within 1/32..64. Notes
// are a pitch name with an octave -1..9 (C4 = 60); "r" is a rest; "!" accents. Every parser is
// pure, stops at the first problem and returns one message.
//
// Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dsp {

inline constexpr std::size_t kMaxLineTokens = 4096;
inline constexpr std::uint32_t kMaxRepeatCount = 64;
inline constexpr int kMaxRepeatDepth = 4;
inline constexpr float kMinDurationBeats = 0.03125f;
inline constexpr float kMaxDurationBeats = 64.0f;

struct NoteToken {
  bool is_rest = false;
  std::int32_t midi = 0;  // 0..127; meaningless for a rest
  float beats = 1.0f;
  bool accent = false;
};

struct ChordToken {
  bool is_chord = false;  // false: a no-chord token ("-", "N", "r")
  std::array<std::int32_t, 6> intervals{};
  std::size_t interval_count = 0;
  std::int32_t root_pc = 0;
  std::int32_t bass_pc = 0;  // the slash bass, or root_pc without one
  float beats = 0.0f;        // set by the caller
};

// A letter A..G in either case, then nothing or one of '#', 's' (sharp), 'b' (flat); mod 12.
std::optional<std::int32_t> parse_key_pitch_class(std::string_view text) noexcept;

// Cuts a line into tokens and expands its repeat groups; a blank line gives no tokens.
std::expected<std::vector<std::string>, std::string> tokenize_note_line(std::string_view text);

// The recursive step of tokenize_note_line: walks `tokens` from `position` (left on the closing
// "]" of a nested group) at nesting `depth`.
std::expected<std::vector<std::string>, std::string> expand_repeat_groups(
    const std::vector<std::string_view>& tokens, std::size_t& position, int depth);

std::expected<float, std::string> parse_duration_beats(std::string_view text);

// `text` is a chord token without its ":duration" suffix.
std::expected<ChordToken, std::string> parse_chord_symbol(std::string_view text);

std::expected<NoteToken, std::string> parse_note_token(std::string_view token, float default_beats);

// The shortest decimal text that reads back as the same f32, without a trailing ".0" ("64", "0.03125").
std::string shortest_f32_text(float value);

}  // namespace kivo::dsp
