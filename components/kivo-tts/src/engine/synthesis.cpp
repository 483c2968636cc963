/*
 * Turns text into speech by choosing a path according to the engine kind. Supertonic gets the text
 * itself; the other kinds get phoneme tokens, built by splitting the text into words, spaces and
 * punctuation and sending the words through phonemize_word. Piper tokens are then mapped to ids
 * through the loaded configuration and run here, while the remaining kinds go to
 * synthesize_style_tts. Speed is clamped once at the entry point, and the paths below rely on
 * that, since Piper divides by it.
 */
#include "kivo-tts/engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-tts/g2p.h"
#include "kivo-tts/model_session.h"
#include "kivo-core/session.h"
#include "kivo-core/tensors.h"
#include "supertonic/log_target.h"
#include "supertonic/utf32.h"

namespace kivo::tts {

namespace {

constexpr std::array<char32_t, 12> kKeptPunctuation{U'!', U'"', U'\'', U'(', U')', U',',
                                                     U'.', U':', U';', U'?', U'\u2014', U'\u2026'};

// Sounds written with two characters that split_piper_phoneme keeps together. None is a prefix of
// another, so their order does not affect the match; a longer unit sharing a start with one of
// these would have to come before it.
constexpr std::array<std::u32string_view, 9> kPiperUnits{U"a\u026A", U"a\u028A", U"e\u026A", U"o\u028A", U"\u0254\u026A",
                                                         U"t\u0283", U"d\u0292", U"\u026A\u014B", U"\u0251\u0279"};

// The apostrophe counts as part of a word so that contractions are not cut in two.
bool is_word_character(char32_t c) {
  return c == U'\'' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// The speaker of a voice id "spk-N"; 0 for any other id or a number that does not read.
std::int64_t speaker_number(std::string_view voice_id) {
  if (!voice_id.starts_with("spk-")) return 0;
  std::string_view rest = voice_id.substr(4);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Checking for digits up front rejects an empty rest and a second sign, so "spk-+3" gives 3 but
  // "spk-+-3" gives 0.
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (error != std::errc() || end != rest.data() + rest.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return 0;
    // The lowest 64-bit value has a magnitude one above the highest positive one, so it can't be
    // made by negating a converted magnitude and is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return 0;
  return static_cast<std::int64_t>(magnitude);
}

void append_ids(std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
}

// Builds the sequence start, pad, then each symbol followed by a pad, then end. If '^' is 1, '_'
// is 0 and '$' is 2, two tokens with ids 20 and 35 give 1, 0, 20, 0, 35, 0, 2. A token is looked
// up whole first and split into pieces only when the map has no ids for it.
base::Result<std::vector<float>> synthesize_piper(const TtsEngine& engine, const std::vector<std::string>& tokens,
                                                  std::string_view voice_id, float speed) {
  if (!engine.piper_config) return base::fail("Piper config was not loaded");
  const PiperConfig& config = *engine.piper_config;
  const std::vector<std::int64_t> pad = piper_symbol_ids(config, "_");
  std::vector<std::int64_t> ids = piper_symbol_ids(config, "^");
  append_ids(ids, pad);
  for (const std::string& token : tokens) {
    const auto whole = piper_symbol_ids(config, token);
    if (!whole.empty()) {
      append_ids(ids, whole);
      append_ids(ids, pad);
      continue;
    }
    for (const std::string& piece : split_piper_phoneme(token)) {
      append_ids(ids, piper_symbol_ids(config, piece));
      append_ids(ids, pad);
    }
  }
  append_ids(ids, piper_symbol_ids(config, "$"));
  if (ids.size() <= 2) return base::fail("Could not map that text onto this Piper voice.");
  // A larger length scale means slower speech, hence the division: a configured 1.0 at speed 1.25
  // gives 0.8. The clamp also holds back configurations with extreme values, so 3.0 at speed 1.0
  // becomes 2.0.
  const float length_scale = std::clamp(config.length_scale / speed, 0.5f, 2.0f);
  const std::int64_t speaker = speaker_number(voice_id);
  base::logger(kLogEngine)
      ->debug("Piper synthesis with {} ids, speaker {}, length scale {}", ids.size(), speaker, length_scale);

  // The count is taken before ids is moved from, because it is needed for the shape and again as
  // the input length.
  const auto count = static_cast<std::int64_t>(ids.size());
  auto input = core::Value::i64(std::move(ids), {1, count});
  if (!input) return base::fail(onnx_error_text(input.error()));
  auto lengths = core::Value::i64({count}, {1});
  if (!lengths) return base::fail(onnx_error_text(lengths.error()));
  auto scales = core::Value::f32({config.noise_scale, length_scale, config.noise_w}, {3});
  if (!scales) return base::fail(onnx_error_text(scales.error()));
  if (!engine.session) return base::fail("Piper session is not loaded");
  std::vector<core::NamedValue> inputs{{"input", &*input}, {"input_lengths", &*lengths}, {"scales", &*scales}};
  // Declared outside the branch because inputs keeps a pointer to it, which must still be valid
  // when run is called.
  std::optional<core::Value> sid;
  if (config.num_speakers >= 2) {
    // The speaker input is supplied only for models with two or more speakers. Out-of-range
    // numbers go to the nearest valid one: with 5 speakers, "spk-9" selects 4 and "spk--2" selects
    // 0.
    auto value = core::Value::i64({std::clamp<std::int64_t>(speaker, 0, config.num_speakers - 1)}, {1});
    if (!value) return base::fail(onnx_error_text(value.error()));
    sid = std::move(*value);
    inputs.push_back({"sid", &*sid});
  }
  auto outputs = engine.session->run(inputs);
  if (!outputs) return base::fail(onnx_error_text(outputs.error()));
  return extract_audio_samples(*outputs);
}

}  // namespace

// Works in two passes: the first cuts the text into words, single spaces and single other
// characters, and the second replaces words with phonemes. Spaces at either end are removed, so
// blank text gives an empty list, which synthesize_speech reports as an error.
std::vector<std::string> phoneme_tokens(std::string_view text) {
  std::vector<std::u32string> raw;
  std::u32string word;
  const auto end_word = [&] {
    if (!word.empty()) raw.push_back(std::move(word));
    word.clear();
  };
  for (char32_t c : utf32::decode(text)) {
    // Typographic quotes are folded to ASCII before classification; otherwise a curly apostrophe
    // would end the word it stands in.
    if (c == U'\u2018' || c == U'\u2019' || c == U'\u02BC') c = U'\'';
    if (c == U'\u201C' || c == U'\u201D') c = U'"';
    if (is_word_character(c)) {
      word.push_back(c);
    } else if (base::unicode::is_white_space(c)) {
      end_word();
      // A run of white space, line breaks included, becomes one space token.
      if (raw.empty() || raw.back() != U" ") raw.push_back(U" ");
    } else {
      end_word();
      raw.push_back(std::u32string(1, c));
    }
  }
  end_word();

  std::vector<std::string> tokens;
  for (const std::u32string& token : raw) {
    if (token == U" ") {
      tokens.emplace_back(" ");
    } else if (token.size() == 1 &&
               std::find(kKeptPunctuation.begin(), kKeptPunctuation.end(), token[0]) != kKeptPunctuation.end()) {
      tokens.push_back(utf32::encode(token));
    } else {
      // Separates a word from whatever precedes it, even where the text has no space: "yes,no"
      // yields the sounds of "yes", a comma, a space and the sounds of "no".
      if (!tokens.empty() && tokens.back() != " ") tokens.emplace_back(" ");
      for (std::string& phoneme : phonemize_word(utf32::encode(token))) tokens.push_back(std::move(phoneme));
    }
  }
  while (!tokens.empty() && tokens.front() == " ") tokens.erase(tokens.begin());
  while (!tokens.empty() && tokens.back() == " ") tokens.pop_back();
  return tokens;
}

// An empty result means either that the symbol is unknown or that the loader kept no ids for it.
std::vector<std::int64_t> piper_symbol_ids(const PiperConfig& config, std::string_view symbol) {
  const auto found = config.phoneme_id_map.find(std::string(symbol));
  if (found == config.phoneme_id_map.end()) return {};
  return found->second;
}

std::vector<std::string> split_piper_phoneme(std::string_view phoneme) {
  std::vector<std::string> pieces;
  std::u32string_view rest;
  const std::u32string text = utf32::decode(phoneme);
  rest = text;
  while (!rest.empty()) {
    const auto unit = std::find_if(kPiperUnits.begin(), kPiperUnits.end(),
                                   [&](std::u32string_view u) { return rest.starts_with(u); });
    if (unit == kPiperUnits.end()) {
      // Once no unit matches at the front, all that is left is split into single characters. A
      // stress mark in front of a diphthong therefore gives three pieces: the mark and the two
      // vowels.
      for (const char32_t c : rest) pieces.push_back(utf32::encode(std::u32string_view(&c, 1)));
      break;
    }
    pieces.push_back(utf32::encode(*unit));
    rest.remove_prefix(unit->size());
  }
  return pieces;
}

base::Result<Speech> synthesize_speech(const TtsEngine& engine, std::string_view text, std::string_view voice_id,
                                       float speed, std::string_view language) {
  const float clamped = std::clamp(speed, 0.5f, 1.5f);
  // Supertonic is handled before tokenizing because it takes raw text and is the only path that
  // uses the language.
  if (engine.kind == TtsEngineKind::Supertonic) {
    if (!engine.supertonic) return base::fail("Supertonic engine is not loaded.");
    auto samples = synthesize_supertonic(*engine.supertonic, text, voice_id, clamped, language);
    if (!samples) return std::unexpected(samples.error());
    return Speech{std::move(*samples), engine.sample_rate};
  }
  const std::vector<std::string> tokens = phoneme_tokens(text);
  if (tokens.empty()) return base::fail("That text did not produce any speech sounds.");
  base::Result<std::vector<float>> samples =
      engine.kind == TtsEngineKind::Piper
          ? synthesize_piper(engine, tokens, voice_id, clamped)
          : synthesize_style_tts(engine, tokens, voice_id, clamped, engine.kind == TtsEngineKind::Kitten);
  if (!samples) return std::unexpected(samples.error());
  return Speech{std::move(*samples), engine.sample_rate};
}

}  // namespace kivo::tts
