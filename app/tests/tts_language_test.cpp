// The language of a spoken text: the request's code, or the scripts of its letters.
#include "app/speech/tts/tts_language.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::app::tts_language_test {

TEST(TtsLanguageTest, DetectsTheDominantScript) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Hello there, how are you?", "en"},
      {"Ça coûte très cher, déjà.", "en"},
      {"12345 !?.,", "en"},
      {"", "en"},
      {"今日雨は", "ja"},               // kanji majority with one kana
      {"日本語", "zh"},                 // Han alone
      {"ひらがな", "ja"},
      {"안녕하세요", "ko"},
      {"abc가나", "ko"},                // 2 of 5 letters: 2 x 5 >= 5 x 2
      {"abcd가", "en"},
      {"Привет, мир", "ru"},
      {"Καλημέρα κόσμε", "el"},
      {"नमस्ते दुनिया", "hi"},
      {"مرحبا بالعالم", "ar"},
      {"שלום עולם", "en"},              // letters in no class
      {"שלום עולם 日", "zh"},           // no class dominates: any Han
      {"©®", "en"},                     // U+00A9 and below are skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_text_language(c.text), c.want) << c.text;
  }
}

TEST(TtsLanguageTest, ARequestedCodeWinsUnlessItIsAutoOrEmpty) {
  EXPECT_EQ(resolve_tts_language(std::string("EN-us"), "Привет"), "en");
  EXPECT_EQ(resolve_tts_language(std::string("auto"), "Привет"), "ru");
  EXPECT_EQ(resolve_tts_language(std::string(""), "Привет"), "ru");
  EXPECT_EQ(resolve_tts_language(std::nullopt, "Hello"), "en");
  EXPECT_EQ(resolve_tts_language(std::string("de"), "Hello"), "de");
}

}  // namespace kivo::app::tts_language_test
