/*
 * Checks the path from a written word to IPA phonemes, both as a whole and stage by stage. Numbers
 * are spelled out as words, words are looked up in a pronouncing dictionary, and its ARPAbet
 * phones are mapped to IPA; words without an entry fall back to suffix and letter rules. Some
 * expected values are built by calling phonemize_word on simpler words, so those cases check that
 * the stages agree and not the sounds themselves.
 */
#include "kivo-tts/g2p.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::tts::g2p_test {

using Phonemes = std::vector<std::string>;

Phonemes concat(std::initializer_list<Phonemes> parts) {
  Phonemes out;
  for (const Phonemes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Case and surrounding quotes must not change the result, and an inner apostrophe is dropped, so
// "don't" is looked up as DONT. Leading zeros and a plus sign don't alter a number. 4294967296 is
// one more than 32 bits can hold and falls back to a lone schwa, as "-" does, while a word made
// only of quotes gives no phonemes at all.
TEST(PhonemizeWord, FollowsNumbersDictionarySuffixesThenLetters) {
  const Phonemes hello{"h", "\u0259", "l", "\u02C8o\u028A"};
  struct Case {
    const char* word;
    Phonemes want;
  } cases[] = {
      {"hello", hello},
      {"Hello", hello},
      {"HELLO", hello},
      {"'hello'", hello},
      {"don't", {"d", "\u02C8o\u028A", "n", "t"}},  // DONT
      {"42", concat({phonemize_word("FORTY"), phonemize_word("TWO")})},
      {"007", phonemize_word("SEVEN")},
      {"+7", phonemize_word("SEVEN")},
      {"4294967296", {"\u0259"}},
      {"playing", {"p", "l", "\u02C8e\u026A", "\u026A\u014B"}},
      {"sing", {"s", "\u026A", "\u014B"}},
      {"xyz", {"k", "s", "j", "z"}},
      {"quack", {"k", "w", "\u00E6", "k"}},
      {"ahh", {"\u00E6", "h", "h"}},
      {"chart", {"t\u0283", "\u0251\u0279", "t"}},
      {"\u00E9", {"\u0259"}},
      {"-", {"\u0259"}},
      {"''", {}},
      {"the", {"\u00F0", "\u0259"}},
      {"ok", {"\u02CCo\u028A", "k", "\u02C8e\u026A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(phonemize_word(c.word), c.want);
  }
}

TEST(PhonemizeWord, ReadsLargeNumbersInGroups) {
  EXPECT_EQ(phonemize_word("20000"), concat({phonemize_word("TWENTY"), phonemize_word("THOUSAND")}));
  // The largest 32-bit value, so still read as a number.
  EXPECT_FALSE(phonemize_word("4294967295").empty());
}

// The final digit becomes a stress mark in front: 1 is primary, 2 is secondary and 0 adds none. An
// unknown base turns into a schwa but keeps its stress, as XX1 shows. Lookup is case-sensitive, so
// "ey1" counts as unknown.
TEST(ArpabetToIpa, MapsBaseAndStress) {
  struct Case {
    const char* phone;
    const char* want;
  } cases[] = {{"EY1", "\u02C8e\u026A"}, {"OW2", "\u02CCo\u028A"}, {"AH0", "\u0259"}, {"AH1", "\u02C8\u0259"},
               {"ER1", "\u02C8\u025D"},  {"XX1", "\u02C8\u0259"},  {"ey1", "\u02C8\u0259"}, {"G", "\u0261"},
               {"", "\u0259"},           {"JH", "d\u0292"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(arpabet_to_ipa(c.phone), c.want);
  }
}

// Groups of three digits are spoken with their scale word, and empty groups are silent: 1000000 is
// just ONE MILLION. Zero needs a word of its own, because otherwise nothing would be said.
TEST(NumberToWords, SpeaksWithoutAnd) {
  struct Case {
    std::uint32_t n;
    Phonemes want;
  } cases[] = {
      {0, {"ZERO"}},
      {40, {"FORTY"}},
      {105, {"ONE", "HUNDRED", "FIVE"}},
      {2024, {"TWO", "THOUSAND", "TWENTY", "FOUR"}},
      {10000, {"TEN", "THOUSAND"}},
      {19999, {"NINETEEN", "THOUSAND", "NINE", "HUNDRED", "NINETY", "NINE"}},
      {20000, {"TWENTY", "THOUSAND"}},
      {1000000, {"ONE", "MILLION"}},
      {4294967295u, {"FOUR", "BILLION", "TWO", "HUNDRED", "NINETY", "FOUR", "MILLION", "NINE", "HUNDRED",
                     "SIXTY", "SEVEN", "THOUSAND", "TWO", "HUNDRED", "NINETY", "FIVE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(number_to_words(c.n), c.want);
  }
}

// Three entries remain: the comment, the blank line and LONE, which has no phones, are skipped.
// Keys are stored in upper case, so "hello" and "HELLO" share one entry and the later EH0 replaces
// AH0. The input mixes CRLF with LF and ends without a line break.
TEST(PronouncingDictionary, ParsesCmuLinesAndLastLineWins) {
  const auto dictionary = PronouncingDictionary::parse(
      ";;; comment\r\nhello HH AH0 L OW1\r\n\r\n  WORD   W ER1 D  \r\nLONE\r\nHELLO HH EH0 L OW1\nTAIL T EY1 L");
  EXPECT_EQ(dictionary.size(), 3u);
  ASSERT_NE(dictionary.find("HELLO"), nullptr);
  EXPECT_EQ(*dictionary.find("HELLO"), (Phonemes{"HH", "EH0", "L", "OW1"}));
  EXPECT_EQ(*dictionary.find("WORD"), (Phonemes{"W", "ER1", "D"}));
  EXPECT_EQ(*dictionary.find("TAIL"), (Phonemes{"T", "EY1", "L"}));
  EXPECT_EQ(dictionary.find("LONE"), nullptr);
}

TEST(PronouncingDictionary, EmbeddedTextHoldsTheTellingRowsAndNumberWords) {
  const auto& dictionary = PronouncingDictionary::embedded();
  EXPECT_GT(dictionary.size(), 300u);
  struct Row {
    const char* word;
    Phonemes phones;
  } rows[] = {{"A", {"AH0"}},
              {"ABLE", {"EY1", "B", "AH0", "L"}},
              {"HELLO", {"HH", "AH0", "L", "OW1"}},
              {"OK", {"OW2", "K", "EY1"}},
              {"THE", {"DH", "AH0"}},
              {"ZERO", {"Z", "IY1", "R", "OW0"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    ASSERT_NE(dictionary.find(row.word), nullptr);
    EXPECT_EQ(*dictionary.find(row.word), row.phones);
  }
  // Number words need rows here because spelled-out numbers are phonemized word by word; without a
  // row they would fall back to the letter rules.
  for (const char* word : {"ONE", "TEN", "NINETEEN", "NINETY", "HUNDRED", "THOUSAND", "MILLION", "BILLION", "VOICE",
                           "AUDIO", "MICROPHONE", "MODEL", "CONVERSION"}) {
    EXPECT_NE(dictionary.find(word), nullptr) << word;
  }
}

TEST(PhonemizeWord, GivesOneAnswerFromManyThreads) {
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // slot without a lock.
  std::vector<Phonemes> results(8);
  {
    // The inner block ends the life of the jthreads, which joins them, so the results are complete
    // before they are compared.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&results, i] { results[i] = phonemize_word("hello"); });
    }
  }
  for (const Phonemes& result : results) EXPECT_EQ(result, results.front());
}

}  // namespace kivo::tts::g2p_test
