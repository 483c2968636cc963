/*
 * Checks Supertonic speech from text to samples: language codes are reduced, long text is cut into
 * chunks, and the chunks' audio is joined with silence between them. The fixture class loads one
 * model that its tests share, while each synthesis that must be repeatable gets its own seeded
 * noise source. Expected lengths are computed from the prepared text rather than stored, so the
 * length tests also lean on prepare_supertonic_text and supertonic_chunks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kivo-tts/catalogue.h"
#include "kivo-tts/supertonic.h"
#include "tts_test_support.h"

namespace kivo::tts::supertonic_synthesis_test {

using testing::ScratchFolder;

constexpr std::uint32_t kRate = 44100;
// The gap between chunks, in samples: 0.3 s * 44100 = 13230.
constexpr std::size_t kSilence = 13230;

// The fixture bundle: duration 0.02 s per text id, 512 samples per latent frame.
std::size_t expected_chunk_samples(const SupertonicModel& model, std::string_view chunk, std::string_view code,
                                   float speed) {
  const auto prepared = prepare_supertonic_text(model.unicode_indexer, chunk, code);
  const float d = static_cast<float>(prepared->text_ids.size()) * 0.02f / speed;
  const float rate = static_cast<float>(kRate);
  // The frame count comes from the truncated length, the kept length from the rounded one. With 21
  // ids at speed 1.0, d is 0.42 s, about 18522 samples; these need 37 frames (18944 samples), and
  // the surplus is cut off.
  const auto wav = static_cast<std::size_t>(d * rate);
  const std::size_t frames = std::max<std::size_t>((wav + 511) / 512, 1);
  const auto kept = static_cast<std::size_t>(std::round(std::max(d, 0.05f) * rate));
  // The 0.05 s floor (2205 samples) can exceed what the frames hold: a d of 0.02 s gives 2 frames,
  // so 1024 samples are expected.
  return std::min(frames * 512, kept);
}

// Tests share one model through static pointers, so a test that changed it would affect those that
// run later.
class SupertonicSynthesis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    auto model = load_supertonic_model(tts_model_catalogue("")[1], folder_->copy("supertonic", "supertonic-3"));
    // A failed load returns here with model_ still null, which the delete in teardown accepts.
    ASSERT_TRUE(model.has_value()) << model.error().message;
    model_ = new SupertonicModel(std::move(*model));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete folder_;
  }
  static ScratchFolder* folder_;
  static SupertonicModel* model_;
};
ScratchFolder* SupertonicSynthesis::folder_ = nullptr;
SupertonicModel* SupertonicSynthesis::model_ = nullptr;

// Outer spaces and the region after '-' or '_' go, and letters become lower case. "English" and
// "Korean" map to codes, but a name without a mapping, such as "Deutsch", is only lower-cased.
TEST(NormalizeLanguageCode, ReducesNamesAndTags) {
  struct Case {
    const char* language;
    const char* want;
  } cases[] = {{"English", "en"}, {"en_US", "en"}, {"EN-gb", "en"},   {" pt-BR ", "pt"}, {"zh-TW", "zh"},
               {"fr-CA", "fr"},   {"Deutsch", "deutsch"}, {"", ""}, {"   ", ""},       {"Korean", "ko"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(normalize_language_code(c.language), c.want);
  }
}

// Text within the limit is only trimmed. Longer text is split at paragraphs and sentence marks,
// then sentences are packed together up to the limit. "Wait..." thus becomes "Wait. . ." in the
// 305-character case, as each dot ends a sentence and the parts are joined by spaces.
TEST(SupertonicChunks, CutsLongTextAtParagraphsAndSentenceMarks) {
  const std::string tail(290, 'a');
  const std::string three_hundred = std::string(299, 'b') + ".";
  // 11 + 289 + 1 = 301 characters, one too many for a single chunk.
  const std::string sentence_301 = "Short one. " + std::string(289, 'c') + ".";
  const std::string long_sentence(500, 'd');
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"within the limit unchanged", "  Wait... what?  ", 300, {"Wait... what?"}},
      {"marks inside long text", "Wait... what? " + tail + ".", 300, {"Wait. . . what?", tail + "."}},
      {"exactly the limit", three_hundred, 300, {three_hundred}},
      {"one past the limit", sentence_301, 300, {"Short one.", std::string(289, 'c') + "."}},
      {"paragraphs never share", "First part.\n\nSecond part." + std::string(300, ' ') + "x", 300,
       {"First part.", "Second part. " + std::string(299, ' ').substr(299) + "x"}},
      {"a long sentence stays whole", long_sentence, 300, {long_sentence}},
      {"only white space", " \n\t ", 300, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supertonic_chunks(c.text, c.limit), c.want);
  }
}

TEST_F(SupertonicSynthesis, SpeaksOneChunkForTheDurationPredicted) {
  SupertonicNoise noise(7);
  const auto samples = synthesize_supertonic(*model_, "Hello there.", "F2", 1.0f, "en", noise);
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  EXPECT_EQ(samples->size(), expected_chunk_samples(*model_, "Hello there.", "en", 1.0f));
  EXPECT_TRUE(std::any_of(samples->begin(), samples->end(), [](float s) { return s != 0.0f; }));
}

TEST_F(SupertonicSynthesis, JoinsChunksWithThreeTenthsOfASecondOfSilence) {
  const std::string first = "The first paragraph is short.";
  // 305 characters in one sentence: it pushes the text over the limit of 300, so the paragraphs
  // are separated, yet stays whole itself.
  const std::string second = "The second one follows after a blank line and runs long enough, " + std::string(240, 'x') + ".";
  SupertonicNoise noise(1);
  const auto samples = synthesize_supertonic(*model_, first + "\n\n" + second, "M1", 1.0f, "en", noise);
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  const std::size_t a = expected_chunk_samples(*model_, first, "en", 1.0f);
  const std::size_t b = expected_chunk_samples(*model_, second, "en", 1.0f);
  // Must stop the test on a mismatch, since the checks below index by these lengths.
  ASSERT_EQ(samples->size(), a + kSilence + b);
  EXPECT_TRUE(std::all_of(samples->begin() + static_cast<std::ptrdiff_t>(a),
                          samples->begin() + static_cast<std::ptrdiff_t>(a + kSilence), [](float s) { return s == 0.0f; }));
  // Sound right up to both edges shows that the silent run is exactly kSilence long.
  EXPECT_NE((*samples)[a - 1], 0.0f);
  EXPECT_NE((*samples)[a + kSilence], 0.0f);
}

// Each sentence has 18 characters plus a space. Six of them make 113 and a seventh would make 132,
// so a limit of 120 gives chunks of six and four sentences, while 300 holds all ten.
TEST_F(SupertonicSynthesis, CutsJapaneseAndKoreanAtOneHundredTwenty) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "Sentence number " + std::to_string(i) + ". ";  // about 190 characters
  for (const char* language : {"en", "ja", "ko-KR"}) {
    SCOPED_TRACE(language);
    SupertonicNoise noise(3);
    const auto samples = synthesize_supertonic(*model_, text, "F1", 1.0f, language, noise);
    ASSERT_TRUE(samples.has_value()) << samples.error().message;
    const std::string code = normalize_language_code(language);
    const std::size_t limit = code == "en" ? 300 : 120;
    std::size_t want = 0;
    const auto chunks = supertonic_chunks(text, limit);
    // Silence is counted only between chunks, never before the first.
    for (std::size_t k = 0; k < chunks.size(); ++k) want += (k > 0 ? kSilence : 0) + expected_chunk_samples(*model_, chunks[k], code, 1.0f);
    EXPECT_EQ(chunks.size(), code == "en" ? 1u : 2u);
    EXPECT_EQ(samples->size(), want);
  }
}

// Speed is held within 0.5 to 1.5, so values outside give the same samples as the nearer bound.
TEST_F(SupertonicSynthesis, LimitsSpeedAndRepeatsWithTheSameNoise) {
  const auto speak = [](float speed, std::uint64_t seed) {
    // Built anew on every call, so equal seeds start from the same noise.
    SupertonicNoise noise(seed);
    return synthesize_supertonic(*model_, "A few words to say.", "F1", speed, "en", noise).value();
  };
  EXPECT_EQ(speak(3.0f, 5), speak(1.5f, 5));
  EXPECT_EQ(speak(0.1f, 5), speak(0.5f, 5));
  EXPECT_EQ(speak(0.1f, 5).size(), expected_chunk_samples(*model_, "A few words to say.", "en", 0.5f));
  EXPECT_NE(speak(1.0f, 5), speak(1.0f, 6));
}

// No "Z9" style is expected in the fixture; an unknown voice name must still yield audio instead
// of an error.
TEST_F(SupertonicSynthesis, FallsBackToAnInstalledVoice) {
  SupertonicNoise noise(2);
  const auto samples = synthesize_supertonic(*model_, "Hi.", "Z9", 1.0f, "en", noise);
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  EXPECT_FALSE(samples->empty());
}

// The two empty-text messages come from different stages. White space yields no chunks at all,
// while an emoji passes chunking and is refused once prepare_supertonic_text has removed it.
TEST_F(SupertonicSynthesis, RefusesLanguagesAndEmptyText) {
  struct Case {
    const char* name;
    const char* text;
    const char* language;
    const char* error;
  } cases[] = {
      {"Chinese", "Hello.", "zh-TW",
       "Supertonic does not include zh. Choose another language, or use Kokoro for English."},
      {"no language", "Hello.", "", "Supertonic does not include . Choose another language, or use Kokoro for English."},
      {"a name", "Hello.", "Klingon",
       "Supertonic does not include klingon. Choose another language, or use Kokoro for English."},
      {"white space only", " \n\t ", "en", "That text did not produce any speech sounds."},
      {"emoji only", "\U0001F44D", "en", "Enter some text to speak."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = synthesize_supertonic(*model_, c.text, "F1", 1.0f, c.language);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().message, c.error);
  }
  // A default-constructed model has no voice styles, so there is nothing to fall back to.
  SupertonicModel empty;
  const auto without_styles = synthesize_supertonic(empty, "Hello.", "F1", 1.0f, "en");
  ASSERT_FALSE(without_styles.has_value());
  EXPECT_EQ(without_styles.error().message, "No Supertonic voice style is installed.");
  for (const char* language : {"English", "en_US", "EN-gb"}) {
    EXPECT_TRUE(synthesize_supertonic(*model_, "Hello.", "F1", 1.0f, language).has_value()) << language;
  }
}

}  // namespace kivo::tts::supertonic_synthesis_test
