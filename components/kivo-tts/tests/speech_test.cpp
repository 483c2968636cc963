/*
 * Follows text through the speech pipeline: into phoneme tokens, then into Piper pieces and ids,
 * and through synthesize_speech to samples. The Piper fixture graphs return their inputs as audio,
 * so read_piper can recover the ids, scales and speaker that synthesis passed in. Other engines
 * are built by hand with parts left out, which shows what each stage needs and which failure is
 * reported first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo-tts/engine.h"
#include "kivo-tts/g2p.h"
#include "kivo-tts/model_session.h"
#include "tts_test_support.h"

namespace kivo::tts::speech_test {

using ::testing::ElementsAre;
using Tokens = std::vector<std::string>;

// Joins token lists in order and adds no separators, so each expected space has to be written out
// in the cases.
Tokens concat(std::initializer_list<Tokens> parts) {
  Tokens out;
  for (const Tokens& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PhonemeTokens, KeepsPunctuationAndSingleSpacesBetweenWords) {
  const Tokens hi = phonemize_word("HI");
  // Expected words come from phonemize_word itself, so these cases test only what happens between
  // words. Punctuation gets a space after it when a word follows, even in "a,b", and none at the
  // end of the text. Curly and modifier apostrophes are treated as plain ones. A lone en dash or
  // emoji becomes a schwa while an em dash stays, and a pair of apostrophes yields nothing
  // although a single one is kept.
  struct Case {
    const char* text;
    Tokens want;
  } cases[] = {
      {"Hello, world!", concat({phonemize_word("HELLO"), {",", " "}, phonemize_word("WORLD"), {"!"}})},
      {"a,b", concat({phonemize_word("A"), {",", " "}, phonemize_word("B")})},
      {"  hi  ", hi},
      {"hi   there", concat({hi, {" "}, phonemize_word("THERE")})},
      {"rock'n'roll", phonemize_word("rock'n'roll")},
      {"it\u2019s", phonemize_word("it's")},
      {"it\u02BCs", phonemize_word("it's")},
      // A word after any element but a space gets one, the opening quotation mark included.
      {"\u201CHi\u201D", concat({{"\"", " "}, hi, {"\""}})},
      {"\u2013", {"\u0259"}},
      {"\u2014", {"\u2014"}},
      {"12:30", concat({phonemize_word("12"), {":", " "}, phonemize_word("30")})},
      {"   ", {}},
      {"''", {}},
      {"'", {"'"}},
      {"\U0001F44D\U0001F389", {"\u0259", " ", "\u0259"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phoneme_tokens(c.text), c.want);
  }
}

TEST(SplitPiperPhoneme, TakesLeadingUnitsThenCharacters) {
  struct Case {
    const char* phoneme;
    Tokens want;
  } cases[] = {
      {"\u02C8a\u026A", {"\u02C8", "a", "\u026A"}},
      {"a\u026At", {"a\u026A", "t"}},
      {"t\u0283a\u026A", {"t\u0283", "a\u026A"}},
      {"\u026A\u014B", {"\u026A\u014B"}},
      {"xa\u026A", {"x", "a", "\u026A"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phoneme);
    EXPECT_EQ(split_piper_phoneme(c.phoneme), c.want);
  }
}

TtsEngine load_piper(const char* folder) {
  // The 22050 Hz given here is the rate the synthesis test expects back with the samples.
  TtsModelSpec model_entry{.id = "piper-test", .engine = TtsEngineKind::Piper, .sampleRateHz = 22050};
  model_entry.artifacts = {{.filename = "voice.onnx", .url = "", .sizeBytes = 0, .sha256 = "", .kind = "onnx"},
                    {.filename = "voice.onnx.json", .url = "", .sizeBytes = 0, .sha256 = "", .kind = "config"}};
  auto engine = TtsEngine::load(model_entry, testing::fixture(folder));
  EXPECT_TRUE(engine.has_value()) << engine.error().message;
  return std::move(*engine);
}

// The Piper echo graph's answer: ids, length, three scales, sid when bound, 256 zeros per id.
struct PiperEcho {
  std::vector<float> ids;
  std::vector<float> scales;
  std::optional<float> sid;
};

PiperEcho read_piper(const std::vector<float>& audio) {
  PiperEcho echo;
  const auto count = static_cast<std::size_t>(audio.size() / 257);  // N + 4 + 256 N, or N + 5 + 256 N
  // Solves the length for the id count. The answer has 257 n + 4 values, or one more with a
  // speaker, and integer division drops that extra one: 11 ids give 2831 or 2832 values, and both
  // come out as 11.
  const auto n = (audio.size() - 4) / 257;
  echo.ids.assign(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(n));
  // Index n holds the length input, which is skipped, so the three scales start at n + 1 and the
  // speaker, if bound, sits at n + 4.
  echo.scales.assign(audio.begin() + static_cast<std::ptrdiff_t>(n + 1), audio.begin() + static_cast<std::ptrdiff_t>(n + 4));
  if (audio.size() == n + 5 + 256 * n) echo.sid = audio[n + 4];
  static_cast<void>(count);
  return echo;
}

TEST(PiperSynthesis, FramesIdsWithPadsAndPassesScales) {
  const TtsEngine piper = load_piper("piper");
  const PiperConfig& config = *piper.piper_config;
  // Looks up the fixture's own id for a symbol, so the expected list doesn't depend on its
  // numbering. A symbol missing from the map throws and fails the test.
  const auto id = [&](const char* symbol) { return static_cast<float>(config.phoneme_id_map.at(symbol).at(0)); };
  const auto speech = synthesize_speech(piper, "Hi", "amy", 1.0f, "");
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  EXPECT_EQ(speech->sample_rate, 22050u);
  const PiperEcho echo = read_piper(speech->samples);
  // ^ _ h _ then the pieces of ˈaɪ, each followed by _, then $.
  EXPECT_THAT(echo.ids, ElementsAre(id("^"), id("_"), id("h"), id("_"), id("\u02C8"), id("_"), id("a"), id("_"),
                                    id("\u026A"), id("_"), id("$")));
  EXPECT_THAT(echo.scales, ElementsAre(0.667f, 1.0f, 0.8f));
  EXPECT_FALSE(echo.sid.has_value());

  // The length scale is the inverse of the speed, with the speed first held between 0.5 and 1.5:
  // 0.1 counts as 0.5 and gives 2.0, and 3.0 counts as 1.5 and gives two thirds.
  struct Case {
    float speed;
    float length_scale;
  } cases[] = {{0.5f, 2.0f}, {0.1f, 2.0f}, {1.5f, 2.0f / 3.0f}, {3.0f, 2.0f / 3.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const auto scaled = synthesize_speech(piper, "Hi", "amy", c.speed, "");
    ASSERT_TRUE(scaled.has_value());
    EXPECT_FLOAT_EQ(read_piper(scaled->samples).scales[1], c.length_scale);
  }
}

TEST(PiperSynthesis, PicksTheSpeakerOfMultiSpeakerVoices) {
  const TtsEngine piper = load_piper("piper_multi");
  // The number after "spk-" is held within the voice's speakers, so 7 arrives as 3 and -2 as 0. A
  // name without a readable number selects speaker 0. So does a number too large to parse, which
  // is not clamped to the top.
  struct Case {
    const char* voice;
    float sid;
  } cases[] = {{"spk-7", 3.0f}, {"spk-2", 2.0f}, {"spk-+1", 1.0f}, {"spk--2", 0.0f}, {"amy", 0.0f},
               {"spk-", 0.0f},  {"spk-x", 0.0f}, {"spk-99999999999999999999", 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice);
    const auto speech = synthesize_speech(piper, "Hi", c.voice, 1.0f, "");
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    // Compares an optional with a float, so an answer without a speaker fails here too.
    EXPECT_EQ(read_piper(speech->samples).sid, c.sid);
  }
}

TEST(PiperSynthesis, MapsWithoutTheTextsSymbols) {
  TtsEngine pads_only("pads", TtsEngineKind::Piper, 22050);
  pads_only.piper_config = PiperConfig{};
  // Only the frame symbols have ids. Pieces of the text that are missing from the map are skipped,
  // yet the pad after each of them is still written.
  pads_only.piper_config->phoneme_id_map = {{"^", {1}}, {"_", {0}}, {"$", {2}}};
  pads_only.session = std::move(*open_model_session(testing::fixture("piper/voice.onnx")));
  const auto speech = synthesize_speech(pads_only, "Hi", "", 1.0f, "");
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  // ^ _, then one pad per piece of h and ˈaɪ (four pieces), then $.
  EXPECT_THAT(read_piper(speech->samples).ids, ElementsAre(1, 0, 0, 0, 0, 0, 2));

  TtsEngine nothing("nothing", TtsEngineKind::Piper, 22050);
  nothing.piper_config = PiperConfig{};
  // Neither the frame symbols nor the text's pieces are in this map, so no ids remain. The engine
  // has no session either, and the mapping error shows that the ids are checked first.
  nothing.piper_config->phoneme_id_map = {{"x", {5}}};
  const auto refused = synthesize_speech(nothing, "Hi", "", 1.0f, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Could not map that text onto this Piper voice.");
}

TEST(SynthesizeSpeech, FailsByFamilyWithTheirTexts) {
  TtsEngine supertonic("s", TtsEngineKind::Supertonic, 44100);
  TtsEngine kokoro("k", TtsEngineKind::Kokoro, 24000);
  TtsEngine piper_without_config("p", TtsEngineKind::Piper, 22050);
  TtsEngine piper_without_session("p", TtsEngineKind::Piper, 22050);
  piper_without_session.piper_config = PiperConfig{};
  piper_without_session.piper_config->phoneme_id_map = {{"^", {1}}, {"_", {0}}, {"$", {2}}};
  // The engines lack more than one part, so the cases also fix the order of the checks. Text
  // without sounds is refused before a missing Piper config is noticed, and the Kokoro engine,
  // which has neither voices nor a session, reports the voice. The Piper engine without a session
  // needs its three frame ids to get past the mapping step.
  struct Case {
    const char* name;
    const TtsEngine* engine;
    const char* text;
    const char* error;
  } cases[] = {
      {"supertonic without a model", &supertonic, "Hello", "Supertonic engine is not loaded."},
      {"only spaces", &kokoro, "   ", "That text did not produce any speech sounds."},
      {"only apostrophes", &piper_without_config, "''", "That text did not produce any speech sounds."},
      {"piper without config", &piper_without_config, "Hello", "Piper config was not loaded"},
      {"piper without session", &piper_without_session, "Hello", "Piper session is not loaded"},
      {"kokoro without voices", &kokoro, "Hello", "Voice 'v' is not installed for this model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto speech = synthesize_speech(*c.engine, c.text, "v", 1.0f, "en");
    ASSERT_FALSE(speech.has_value());
    EXPECT_EQ(speech.error().message, c.error);
  }
}

}  // namespace kivo::tts::speech_test
