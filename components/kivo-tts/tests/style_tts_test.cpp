/*
 * Tests synthesis for the Kokoro and Kitten families, from phoneme strings to samples. Symbols are
 * mapped to ids and framed, a style vector is chosen from the voice, and both go to the graph with
 * the speed. The echo fixtures send these inputs back as audio, and read_echo takes them apart
 * again. Graphs with a fixed output length are used for the trimming rule, and incomplete engines
 * for the errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo-tts/engine.h"
#include "kivo-tts/model_session.h"
#include "kivo-core/session.h"
#include "tts_test_support.h"

namespace kivo::tts::style_tts_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The echo graph's audio length per token, framing included. It lets a test derive the token count
// from the size of the answer.
constexpr std::size_t kSamplesPerToken = 600;

TtsEngine load(const char* folder, TtsEngineKind kind) {
  // Borrows the catalogue's first entry and changes only its engine kind, so both families load
  // from the same spec while the folder supplies the files.
  TtsModelSpec model_entry = tts_model_catalogue("")[0];
  model_entry.engine = kind;
  auto engine = TtsEngine::load(model_entry, testing::fixture(folder));
  EXPECT_TRUE(engine.has_value()) << engine.error().message;
  return std::move(*engine);
}

// The echo graph's answer: ids, style, speed, then 600 zeros per token.
struct Echo {
  std::vector<float> ids;
  std::vector<float> style;
  float speed = 0.0f;
  std::size_t length = 0;
};

// The token count must include the framing ids, because the offsets depend on it. With 4 tokens
// the style fills indexes 4 to 259 and the speed is at 260. The audio has to hold at least tokens
// + 257 values.
Echo read_echo(const std::vector<float>& audio, std::size_t tokens) {
  Echo echo;
  echo.ids.assign(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(tokens));
  echo.style.assign(audio.begin() + static_cast<std::ptrdiff_t>(tokens),
                    audio.begin() + static_cast<std::ptrdiff_t>(tokens + 256));
  echo.speed = audio[tokens + 256];
  echo.length = audio.size();
  return echo;
}

TEST(SymbolIds, MapEachFamilysTable) {
  EXPECT_THAT(kokoro_symbol_ids("hi"), ElementsAre(50, 51));
  EXPECT_THAT(kitten_symbol_ids("hi"), ElementsAre(50, 51));
  // The two tables differ: 12, 13 and 17 stand for other characters here than in the Kitten line
  // below. Five characters give four ids, since a character without an entry is dropped without an
  // error.
  EXPECT_THAT(kokoro_symbol_ids("()\u00E3g\u0261"), ElementsAre(12, 13, 17, 92));
  EXPECT_THAT(kitten_symbol_ids("\u00AB\u00BBA'\u0329\u1D7B"), ElementsAre(12, 13, 17, 174, 175, 177));
  EXPECT_TRUE(kokoro_symbol_ids("HELLO").empty());
  EXPECT_TRUE(kitten_symbol_ids("\u4F60\u597D").empty());
}

TEST(SynthesizeStyleTts, PadsTokensAndPicksTheStyleRowByLength) {
  const TtsEngine kokoro = load("kokoro", TtsEngineKind::Kokoro);
  // Two symbols become four tokens with a 0 at each end, and that length selects row 3. Rows in
  // this fixture start with their own number, so the first style value tells which row was used.
  const auto hi = synthesize_style_tts(kokoro, {"h", "i"}, "af_heart", 1.25f, false);
  ASSERT_TRUE(hi.has_value()) << hi.error().message;
  const Echo echo = read_echo(*hi, 4);
  EXPECT_THAT(echo.ids, ElementsAre(0.0f, 50.0f, 51.0f, 0.0f));
  EXPECT_FLOAT_EQ(echo.style[0], 3.0f);  // row 3 of af_heart
  EXPECT_FLOAT_EQ(echo.style[255], 3.255f);
  EXPECT_FLOAT_EQ(echo.speed, 1.25f);
  EXPECT_EQ(echo.length, 4 + 257 + 4 * kSamplesPerToken);

  // Characters are mapped one by one even inside a single phoneme string, so this gives 602
  // tokens. That is more than the voice has rows, and the choice stays at the last one, 509.
  const auto long_text = synthesize_style_tts(kokoro, {std::string(600, 'a')}, "bm_lewis", 1.0f, false);
  ASSERT_TRUE(long_text.has_value());
  EXPECT_FLOAT_EQ(read_echo(*long_text, 602).style[0], 509.09f);  // last row, voice 9

  // An unknown voice name is no error while the engine has voices. The answer's size depends only
  // on the token count, so it matches the first call.
  const auto unknown = synthesize_style_tts(kokoro, {"h", "i"}, "nobody", 1.0f, false);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->size(), hi->size());
}

TEST(SynthesizeStyleTts, KittenEndsIdsWithTenAndUsesASingleRowWhole) {
  const TtsEngine kitten = load("kitten", TtsEngineKind::Kitten);
  const auto hi = synthesize_style_tts(kitten, {"h", "i"}, "expr-voice-2-m", 1.0f, true);
  ASSERT_TRUE(hi.has_value()) << hi.error().message;
  const Echo echo = read_echo(*hi, 5);
  // Kitten puts a 10 between the last symbol and the closing 0, so the same two symbols make five
  // tokens here and four on Kokoro.
  EXPECT_THAT(echo.ids, ElementsAre(0.0f, 50.0f, 51.0f, 10.0f, 0.0f));
  // The voice has one row of 256 values, so that row must be used whatever the token count is.
  EXPECT_THAT(echo.style, ElementsAreArray(std::vector<float>(256, 0.25f)));
  EXPECT_EQ(echo.length, 5 + 257 + 5 * kSamplesPerToken);  // 3262: no tail to drop
}

TEST(SynthesizeStyleTts, DropsTheKittenTailOnlyBeyondFiveThousand) {
  // Kitten output loses its last 5000 samples only when it is longer than that: 24000 becomes
  // 19000, while 4000 stays whole. The third case runs the same long graph without the flag and
  // keeps all 24000.
  struct Case {
    const char* graph;
    bool kitten;
    std::size_t want;
  } cases[] = {{"style_tts_fixed_24000.onnx", true, 19000},
               {"style_tts_fixed_4000.onnx", true, 4000},
               {"style_tts_fixed_24000.onnx", false, 24000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    TtsEngine engine("fixed", c.kitten ? TtsEngineKind::Kitten : TtsEngineKind::Kokoro, 24000);
    engine.session = std::move(*open_model_session(testing::fixture(c.graph)));
    engine.voices["v"] = std::vector<float>(256, 0.0f);
    engine.style_width = 256;
    const auto samples = synthesize_style_tts(engine, {"a"}, "v", 1.0f, c.kitten);
    ASSERT_TRUE(samples.has_value()) << samples.error().message;
    EXPECT_EQ(samples->size(), c.want);
  }
}

TEST(SynthesizeStyleTts, TakesTheFirstWidthOfVoicesThatAreNoWholeRows) {
  TtsEngine engine("odd", TtsEngineKind::Kokoro, 24000);
  engine.session = std::move(*open_model_session(testing::fixture("kokoro/model.onnx")));
  // 300 values are no multiple of the width 256. The ramp makes each value equal to its index, so
  // a style running from 0 to 255 proves that it was taken from the very start.
  std::vector<float> voice(300);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i);
  engine.voices["odd"] = voice;
  engine.style_width = 256;
  const auto samples = synthesize_style_tts(engine, {"a"}, "odd", 1.0f, false);
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  const Echo echo = read_echo(*samples, 3);
  EXPECT_EQ(echo.style.front(), 0.0f);
  EXPECT_EQ(echo.style.back(), 255.0f);
}

TEST(SynthesizeStyleTts, FailsWithoutMappableTextVoicesOrSession) {
  const TtsEngine kokoro = load("kokoro", TtsEngineKind::Kokoro);
  TtsEngine no_voices("empty", TtsEngineKind::Kokoro, 24000);
  TtsEngine no_session("no-session", TtsEngineKind::Kokoro, 24000);
  no_session.voices["v"] = std::vector<float>(256, 1.0f);
  no_session.style_width = 256;
  TtsEngine empty_voice("empty-voice", TtsEngineKind::Kokoro, 24000);
  empty_voice.voices["v"] = {};
  // The flag passed to the call picks the symbol table, which is why the Kitten case can use the
  // Kokoro engine. An empty voice counts as not installed. The engine without a session holds only
  // the voice "v" but is asked for "af_heart", so it must fall back to "v" before the session is
  // missed.
  struct Case {
    const char* name;
    const TtsEngine* engine;
    std::vector<std::string> phonemes;
    bool kitten;
    const char* error;
  } cases[] = {
      {"capitals on kokoro", &kokoro, {"HELLO"}, false, "Could not map that text onto this voice."},
      {"Chinese on kitten", &kokoro, {"\u4F60\u597D"}, true, "Could not map that text onto this voice."},
      {"no voices", &no_voices, {"a"}, false, "Voice 'af_heart' is not installed for this model."},
      {"an empty voice", &empty_voice, {"a"}, false, "Voice 'af_heart' is not installed for this model."},
      {"no session", &no_session, {"a"}, false, "TTS session is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = synthesize_style_tts(*c.engine, c.phonemes, "af_heart", 1.0f, c.kitten);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().message, c.error);
  }
}

}  // namespace kivo::tts::style_tts_test
