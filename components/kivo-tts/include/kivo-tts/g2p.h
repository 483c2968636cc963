#pragma once
// English grapheme-to-phoneme: one word to a list of IPA phonemes.
//
//   kivo::tts::phonemize_word("hello");   // {"h", "ə", "l", "ˈoʊ"}
//   kivo::tts::phonemize_word("42");      // FORTY then TWO, through the same procedure
//
// A fixed procedure: numbers are spoken as words, known words come from an embedded pronouncing
// dictionary (CMU line format, ARPAbet phones with stress digits), a few suffixes extend a known
// stem, and anything else is read letter by letter ("xyz" -> k s j z). A word nothing reads still
// gives a schwa. Elements carry their stress mark ("ˈ" primary, "ˌ" secondary).
//
// The dictionary is built once per process, on the first lookup, whichever thread comes first;
// the others wait for it. Everything here is pure afterwards and may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::tts {

// Upper-case word to its ARPAbet phones ("HELLO" -> HH AH0 L OW1).
class PronouncingDictionary {
 public:
  // Lines split at line feeds (one carriage return before each dropped), trimmed; empty lines and
  // lines starting with ";" skipped; the first field upper-cased is the word, the rest its phones;
  // a line without phones skipped; a later line of the same word replaces the earlier.
  static PronouncingDictionary parse(std::string_view text);
  // The embedded dictionary, built on first use.
  static const PronouncingDictionary& embedded();

  const std::vector<std::string>* find(std::string_view word) const;
  std::size_t size() const { return words_.size(); }

 private:
  std::unordered_map<std::string, std::vector<std::string>> words_;
};

// The phonemes of one word (ASCII letters, digits and apostrophes, or one other character).
std::vector<std::string> phonemize_word(std::string_view word);

// One ARPAbet phone to IPA with its stress mark; an unknown base gives "ə".
std::string arpabet_to_ipa(std::string_view phone);

// Upper-case English number words without "AND" (105 -> ONE HUNDRED FIVE). Numbers from 20,000
// on are read in groups of three digits with THOUSAND, MILLION and BILLION.
std::vector<std::string> number_to_words(std::uint32_t n);

}  // namespace kivo::tts
