/*
 * Runs the models that take token ids, a style vector and a speed, and returns their audio
 * samples. Phonemes are joined into one string, mapped character by character to ids through one
 * of two vocabularies, and framed with boundary ids. The framed length then helps to pick the
 * style row from the voice data, so framing has to come before style selection. The kitten flag
 * decides the vocabulary, the closing ids and whether the end of the audio is cut.
 */
#include "kivo-tts/engine.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "kivo-tts/model_session.h"
#include "kivo-core/session.h"
#include "kivo-core/tensors.h"
#include "supertonic/utf32.h"

namespace kivo::tts {

namespace {

// Ids are written out because they have gaps, for example 6 for '?' and then 9 for the em dash.
// They are the model's input, so a row can be moved but its number can't be changed.
constexpr std::array<std::pair<char32_t, std::int64_t>, 100> kKokoroVocabulary{{
    {U'$', 0},        {U';', 1},        {U':', 2},        {U',', 3},        {U'.', 4},        {U'!', 5},
    {U'?', 6},        {U'\u2014', 9},   {U'\u2026', 10},  {U'"', 11},       {U'(', 12},       {U')', 13},
    {U'\u201C', 14},  {U'\u201D', 15},  {U' ', 16},       {U'\u00E3', 17},  {U'a', 43},       {U'b', 44},
    {U'c', 45},       {U'd', 46},       {U'e', 47},       {U'f', 48},       {U'h', 50},       {U'i', 51},
    {U'j', 52},       {U'k', 53},       {U'l', 54},       {U'm', 55},       {U'n', 56},       {U'o', 57},
    {U'p', 58},       {U'q', 59},       {U'r', 60},       {U's', 61},       {U't', 62},       {U'u', 63},
    {U'v', 64},       {U'w', 65},       {U'x', 66},       {U'y', 67},       {U'z', 68},       {U'\u0251', 69},
    {U'\u0250', 70},  {U'\u0252', 71},  {U'\u00E6', 72},  {U'\u03B2', 75},  {U'\u0254', 76},  {U'\u0255', 77},
    {U'\u00E7', 78},  {U'\u0256', 80},  {U'\u00F0', 81},  {U'\u02A4', 82},  {U'\u0259', 83},  {U'\u025A', 85},
    {U'\u025B', 86},  {U'\u025C', 87},  {U'\u025F', 90},  {U'\u0261', 92},  {U'\u0265', 99},  {U'\u0268', 101},
    {U'\u026A', 102}, {U'\u029D', 103}, {U'\u026F', 110}, {U'\u0270', 111}, {U'\u014B', 112}, {U'\u0273', 113},
    {U'\u0272', 114}, {U'\u0274', 115}, {U'\u00F8', 116}, {U'\u0278', 118}, {U'\u03B8', 119}, {U'\u0153', 120},
    {U'\u0279', 123}, {U'\u027E', 125}, {U'\u027B', 126}, {U'\u0281', 128}, {U'\u027D', 129}, {U'\u0282', 130},
    {U'\u0283', 131}, {U'\u0288', 132}, {U'\u02A7', 133}, {U'\u028A', 135}, {U'\u028B', 136}, {U'\u028C', 138},
    {U'\u0263', 139}, {U'\u0264', 140}, {U'\u03C7', 142}, {U'\u028E', 143}, {U'\u0292', 147}, {U'\u0294', 148},
    {U'\u02C8', 156}, {U'\u02CC', 157}, {U'\u02D0', 158}, {U'\u02B0', 162}, {U'\u02B2', 164}, {U'\u2193', 169},
    {U'\u2192', 171}, {U'\u2197', 172}, {U'\u2198', 173}, {U'\u1D7B', 177},
}};

// "$", 16 punctuation characters, the 52 ASCII letters, then 109 IPA characters: 178 symbols.
const std::u32string& kitten_symbols() {
  // The position in this string is the id, so inserting, removing or reordering a character shifts
  // the ids after it. '$' is 0, the space is 16, 'A' is 17 and 'a' is 43. The apostrophe stands at
  // both 174 and 176; a search returns the first, but the second must stay to keep the final
  // symbol at 177.
  static const std::u32string symbols =
      U"$;:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D "
      U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
      U"\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A"
      U"\u025B\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A"
      U"\u029D\u026D\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8"
      U"\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B"
      U"\u2C71\u028C\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1"
      U"\u01C2\u01C3\u02C8\u02CC\u02D0\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191"
      U"\u2192\u2197\u2198'\u0329'\u1D7B";
  return symbols;
}

}  // namespace

// Characters without a row, such as capital letters, are dropped silently, so the result can be
// shorter than the input or empty.
std::vector<std::int64_t> kokoro_symbol_ids(std::string_view phonemes) {
  std::vector<std::int64_t> ids;
  for (const char32_t c : utf32::decode(phonemes)) {
    const auto entry = std::find_if(kKokoroVocabulary.begin(), kKokoroVocabulary.end(),
                                    [c](const auto& row) { return row.first == c; });
    if (entry != kKokoroVocabulary.end()) ids.push_back(entry->second);
  }
  return ids;
}

std::vector<std::int64_t> kitten_symbol_ids(std::string_view phonemes) {
  const std::u32string& symbols = kitten_symbols();
  std::vector<std::int64_t> ids;
  for (const char32_t c : utf32::decode(phonemes)) {
    const auto position = symbols.find(c);
    // Unknown characters are skipped here as well; npos must not reach the cast, where it would
    // become an id.
    if (position != std::u32string::npos) ids.push_back(static_cast<std::int64_t>(position));
  }
  return ids;
}

base::Result<std::vector<float>> synthesize_style_tts(const TtsEngine& engine, const std::vector<std::string>& phonemes,
                                                      std::string_view voice_id, float speed, bool kitten) {
  const std::string joined = std::accumulate(phonemes.begin(), phonemes.end(), std::string());
  std::vector<std::int64_t> ids = kitten ? kitten_symbol_ids(joined) : kokoro_symbol_ids(joined);
  // This has to be tested before the boundary ids go in, since after that the list is never empty.
  if (ids.empty()) return base::fail("Could not map that text onto this voice.");
  ids.insert(ids.begin(), 0);
  // Id 10 is the ellipsis in the kitten symbols, and 0 is '$'. Ids 43 and 44 become 0, 43, 44, 10,
  // 0 for kitten and 0, 43, 44, 0 otherwise.
  if (kitten) ids.push_back(10);
  ids.push_back(0);
  const std::size_t tokens = ids.size();

  const std::string not_installed = fmt::format("Voice '{}' is not installed for this model.", voice_id);
  if (engine.voices.empty()) return base::fail(not_installed);
  auto voice = engine.voices.find(std::string(voice_id));
  // An unknown voice id is not an error: the first voice in the container is used instead, which
  // exists because the empty case has returned.
  if (voice == engine.voices.end()) voice = engine.voices.begin();
  const std::vector<float>& data = voice->second;
  if (data.empty()) return base::fail(not_installed);

  const std::size_t width = data.size();
  std::size_t style_width = static_cast<std::size_t>(engine.style_width);
  std::vector<float> style;
  // With no configured width, or an exact match, the whole voice is a single style vector.
  if (style_width == 0 || width == style_width) {
    style = data;
    style_width = width;
  } else if (width % style_width != 0) {
    // The data does not divide into whole rows, so only its start is used: 300 floats at a style
    // width of 256 give the first 256, and 100 floats give all 100.
    style_width = std::min(width, style_width);
    style.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(style_width));
  } else {
    const std::size_t rows = width / style_width;
    // Rows are indexed by token count, with longer inputs sharing the last row. For 1024 floats at
    // width 256 there are 4 rows; 3 tokens take row 2, starting at 512, and 12 tokens take row 3,
    // starting at 768. Neither subtraction can wrap, as there is at least one row and the framing
    // ids make tokens at least 3.
    const std::size_t row = std::min(rows - 1, tokens - 1);
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(row * style_width);
    style.assign(begin, begin + static_cast<std::ptrdiff_t>(style_width));
  }

  auto input_ids = core::Value::i64(std::move(ids), {1, static_cast<std::int64_t>(tokens)});
  if (!input_ids) return base::fail(onnx_error_text(input_ids.error()));
  auto style_value = core::Value::f32(std::move(style), {1, static_cast<std::int64_t>(style_width)});
  if (!style_value) return base::fail(onnx_error_text(style_value.error()));
  auto speed_value = core::Value::f32({speed}, {1});
  if (!speed_value) return base::fail(onnx_error_text(speed_value.error()));

  if (!engine.session) return base::fail("TTS session is not loaded");
  // The entries hold addresses of the three local values, which therefore have to stay alive until
  // run returns.
  const core::NamedValue inputs[] = {
      {"input_ids", &*input_ids}, {"style", &*style_value}, {"speed", &*speed_value}};
  auto outputs = engine.session->run(inputs);
  if (!outputs) {
    return base::fail(fmt::format("TTS inference failed: {}. Try re-downloading the model.", outputs.error().text));
  }
  auto samples = extract_audio_samples(*outputs);
  if (!samples) return std::unexpected(samples.error());
  // Kitten graphs end every utterance with a tail of noise.
  constexpr std::size_t kKittenTail = 5000;
  // The comparison guards the unsigned subtraction: 12000 samples become 7000, while an output of
  // 5000 or fewer is left whole.
  if (kitten && samples->size() > kKittenTail) samples->resize(samples->size() - kKittenTail);
  return samples;
}

}  // namespace kivo::tts
