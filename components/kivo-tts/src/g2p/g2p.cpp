/*
 * Converts one English word into IPA phonemes, trying the most reliable source first. Digits are
 * spelled out as number words, each of which is converted in turn; other words are looked up in an
 * embedded pronouncing dictionary, then looked up again without a common ending, and finally read
 * letter by letter. The dictionary is parsed once on first use and shared from then on. Its keys
 * are upper case, so words are raised to upper case before a lookup.
 */
#include "kivo-tts/g2p.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::tts {

namespace {

// The embedded dictionary text (pronouncing_dictionary.txt), generated into the build tree.
constexpr unsigned char kDictionaryText[] = {
#include "pronouncing_dictionary.inc"
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kArpabetToIpa{{
    {"AA", "\u0251"}, {"AE", "\u00E6"}, {"AH", "\u0259"}, {"AO", "\u0254"}, {"AW", "a\u028A"}, {"AY", "a\u026A"},
    {"B", "b"},       {"CH", "t\u0283"}, {"D", "d"},      {"DH", "\u00F0"}, {"EH", "\u025B"}, {"ER", "\u025D"},
    {"EY", "e\u026A"}, {"F", "f"},      {"G", "\u0261"},  {"HH", "h"},      {"IH", "\u026A"}, {"IY", "i"},
    {"JH", "d\u0292"}, {"K", "k"},      {"L", "l"},       {"M", "m"},       {"N", "n"},       {"NG", "\u014B"},
    {"OW", "o\u028A"}, {"OY", "\u0254\u026A"}, {"P", "p"}, {"R", "\u0279"}, {"S", "s"},       {"SH", "\u0283"},
    {"T", "t"},       {"TH", "\u03B8"}, {"UH", "\u028A"}, {"UW", "u"},      {"V", "v"},       {"W", "w"},
    {"Y", "j"},       {"Z", "z"},       {"ZH", "\u0292"},
}};

constexpr std::array<std::string_view, 20> kOnes{
    "ZERO", "ONE",    "TWO",    "THREE",    "FOUR",     "FIVE",    "SIX",       "SEVEN",    "EIGHT",    "NINE",
    "TEN",  "ELEVEN", "TWELVE", "THIRTEEN", "FOURTEEN", "FIFTEEN", "SIXTEEN", "SEVENTEEN", "EIGHTEEN", "NINETEEN"};
// The first two entries are placeholders that let the tens digit serve as the index; values below
// 20 are taken from kOnes.
constexpr std::array<std::string_view, 10> kTens{"",      "",      "TWENTY",  "THIRTY", "FORTY",
                                                 "FIFTY", "SIXTY", "SEVENTY", "EIGHTY", "NINETY"};

// An ending to strip from an unknown word, and the sound appended to the stem's phonemes when the
// stem is in the dictionary.
struct SuffixRule {
  std::string_view suffix;
  std::string_view added;
};
// Rules are tried in order until a stem is found. A word in "ES" is first tried without both
// letters and, if that stem is unknown, again without just the "S", so "MAKES" can still reach
// "MAKE".
constexpr std::array<SuffixRule, 4> kSuffixRules{{{"ING", "\u026A\u014B"}, {"ED", "t"}, {"ES", "s"}, {"S", "s"}}};

// Two letters read together and the one or two sounds they give; an empty second element means
// there is only one.
struct PairRule {
  std::string_view pair;
  std::array<std::string_view, 2> elements;
};
// The blank rows at the end fill the declared size and are skipped by the lookup. A new pair can
// take the place of one without changing the count.
constexpr std::array<PairRule, 24> kPairRules{{
    {"ch", {"t\u0283", ""}}, {"sh", {"\u0283", ""}}, {"th", {"\u03B8", ""}}, {"ph", {"f", ""}},
    {"wh", {"w", ""}},       {"qu", {"k", "w"}},     {"ng", {"\u014B", ""}}, {"ck", {"k", ""}},
    {"oo", {"u", ""}},       {"oa", {"o\u028A", ""}}, {"ai", {"e\u026A", ""}}, {"ay", {"e\u026A", ""}},
    {"oi", {"\u0254\u026A", ""}}, {"oy", {"\u0254\u026A", ""}}, {"au", {"\u0254", ""}}, {"aw", {"\u0254", ""}},
    {"ow", {"o\u028A", ""}}, {"ar", {"\u0251\u0279", ""}}, {"er", {"\u025D", ""}}, {"ir", {"\u025D", ""}},
    {"ur", {"\u025D", ""}},  {"ee", {"i", ""}},      {"", {"", ""}},         {"", {"", ""}},
}};

// Single letters a..z; x gives two elements.
constexpr std::array<std::array<std::string_view, 2>, 26> kLetterRules{{
    {"\u00E6", ""}, {"b", ""}, {"k", ""}, {"d", ""}, {"\u025B", ""}, {"f", ""}, {"\u0261", ""}, {"h", ""},
    {"\u026A", ""}, {"d\u0292", ""}, {"k", ""}, {"l", ""}, {"m", ""}, {"n", ""}, {"\u0254", ""}, {"p", ""},
    {"k", ""}, {"\u0279", ""}, {"s", ""}, {"t", ""}, {"\u028C", ""}, {"v", ""}, {"w", ""}, {"k", "s"},
    {"j", ""}, {"z", ""},
}};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional "+" and one or more digits, at most 4,294,967,295.
std::optional<std::uint32_t> as_number(std::string_view key) {
  // std::from_chars does not accept a leading plus, so it is removed first.
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Requires n below 1000, or the hundreds index would leave the digit names. 342 gives THREE
// HUNDRED FORTY TWO, and 0 gives ZERO, so callers skip a zero remainder.
void append_words_below_1000(std::uint32_t n, std::vector<std::string>& out) {
  if (n >= 100) {
    out.emplace_back(kOnes[n / 100]);
    out.emplace_back("HUNDRED");
    n %= 100;
    // Without this return, 300 would end in ZERO.
    if (n == 0) return;
  }
  if (n < 20) {
    out.emplace_back(kOnes[n]);
    return;
  }
  out.emplace_back(kTens[n / 10]);
  if (n % 10 != 0) out.emplace_back(kOnes[n % 10]);
}

std::vector<std::string> phones_to_ipa(const std::vector<std::string>& phones) {
  std::vector<std::string> out;
  // The spare slot leaves room for the suffix sound that phonemize_word may append.
  out.reserve(phones.size() + 1);
  for (const std::string& phone : phones) out.push_back(arpabet_to_ipa(phone));
  return out;
}

}  // namespace

// Reads one entry per line, a word followed by its phones, separated by white space. Blank lines,
// lines starting with ';' and words without phones are skipped. If a word occurs twice, the later
// line replaces the earlier one.
PronouncingDictionary PronouncingDictionary::parse(std::string_view text) {
  PronouncingDictionary dictionary;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with(';')) continue;
    std::vector<std::string> fields;
    while (!line.empty()) {
      std::size_t stop = 0;
      while (stop < line.size() && !is_space(line[stop])) ++stop;
      fields.emplace_back(line.substr(0, stop));
      // Trimming again leaves the next field at the front, so each pass takes at least one
      // character and the loop ends.
      line = trim(line.substr(stop));
    }
    if (fields.size() < 2) continue;
    std::string word = std::move(fields.front());
    for (char& c : word) c = upper(c);
    fields.erase(fields.begin());
    dictionary.words_.insert_or_assign(std::move(word), std::move(fields));
  }
  return dictionary;
}

const PronouncingDictionary& PronouncingDictionary::embedded() {
  static std::once_flag once;
  static PronouncingDictionary dictionary;
  // Concurrent first callers wait here until the parse is done. Nothing in this code changes the
  // dictionary afterwards, so pointers returned by find stay valid.
  std::call_once(once, [] {
    // The array is not a C string, so its length comes from sizeof and not from a terminating
    // zero.
    dictionary = parse(std::string_view(reinterpret_cast<const char*>(kDictionaryText), sizeof kDictionaryText));
  });
  return dictionary;
}

// The match is exact, so the word must already be in upper case. The pointer refers to the
// dictionary's own storage and is null for an unknown word.
const std::vector<std::string>* PronouncingDictionary::find(std::string_view word) const {
  const auto found = words_.find(std::string(word));
  return found == words_.end() ? nullptr : &found->second;
}

// Splits a phone into its letters and an optional final stress digit. "AY1" gives the primary
// stress mark and then the diphthong, "AY2" the secondary mark, and "AY0" no mark.
std::string arpabet_to_ipa(std::string_view phone) {
  const int stress = !phone.empty() && phone.back() >= '0' && phone.back() <= '9' ? phone.back() - '0' : 0;
  std::string base;
  for (const char c : phone) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) base.push_back(c);
  }
  // The schwa is the fallback for a phone that the table doesn't list.
  std::string_view ipa = "\u0259";
  for (const auto& [arpabet, symbol] : kArpabetToIpa) {
    if (arpabet == base) ipa = symbol;
  }
  if (stress == 1) return std::string("\u02C8").append(ipa);
  if (stress == 2) return std::string("\u02CC").append(ipa);
  return std::string(ipa);
}

std::vector<std::string> number_to_words(std::uint32_t n) {
  std::vector<std::string> out;
  if (n < 1000) {
    append_words_below_1000(n, out);
    return out;
  }
  // The names up to NINETEEN cover the thousands here directly: 12345 gives TWELVE THOUSAND THREE
  // HUNDRED FORTY FIVE.
  if (n < 20000) {
    out.emplace_back(kOnes[n / 1000]);
    out.emplace_back("THOUSAND");
    if (n % 1000 != 0) append_words_below_1000(n % 1000, out);
    return out;
  }
  constexpr std::pair<std::uint32_t, std::string_view> kGroups[] = {
      {1'000'000'000, "BILLION"}, {1'000'000, "MILLION"}, {1'000, "THOUSAND"}};
  // Sizes must run from large to small, so that each quotient stays below 1000 as
  // append_words_below_1000 requires. 2000015 gives TWO MILLION FIFTEEN, with the empty thousands
  // group left out.
  for (const auto& [size, name] : kGroups) {
    if (n >= size) {
      append_words_below_1000(n / size, out);
      out.emplace_back(name);
      n %= size;
    }
  }
  if (n != 0) append_words_below_1000(n, out);
  return out;
}

std::vector<std::string> phonemize_word(std::string_view word) {
  std::string_view trimmed = word;
  while (trimmed.starts_with('\'')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('\'')) trimmed.remove_suffix(1);
  std::string key;
  for (const char c : trimmed) {
    if (c != '\'') key.push_back(upper(c));
  }
  // A word made only of apostrophes has no sound, and this is the one case that returns an empty
  // list.
  if (key.empty()) return {};

  if (const auto number = as_number(key)) {
    std::vector<std::string> out;
    for (const std::string& spoken : number_to_words(*number)) {
      // The recursion goes one level deep, since the number words contain only letters and can't
      // be read as numbers again.
      for (std::string& phoneme : phonemize_word(spoken)) out.push_back(std::move(phoneme));
    }
    return out;
  }
  const PronouncingDictionary& dictionary = PronouncingDictionary::embedded();
  if (const auto* phones = dictionary.find(key)) return phones_to_ipa(*phones);
  for (const SuffixRule& rule : kSuffixRules) {
    // The suffix test must come first, as it guarantees that the subtraction can't wrap. Stems
    // under three letters are refused, so "USED" is not treated as "US" plus an ending.
    if (!key.ends_with(rule.suffix) || key.size() - rule.suffix.size() < 3) continue;
    if (const auto* stem = dictionary.find(std::string_view(key).substr(0, key.size() - rule.suffix.size()))) {
      auto out = phones_to_ipa(*stem);
      out.emplace_back(rule.added);
      return out;
    }
  }

  std::string letters(word);
  for (char& c : letters) c = lower(c);
  std::vector<std::string> out;
  // Pairs are tried before single letters, so "sh" is one sound and not two. "shock" is read as
  // "sh", "o", "ck" and gives three phonemes.
  for (std::size_t i = 0; i < letters.size();) {
    if (i + 1 < letters.size()) {
      const std::string_view pair = std::string_view(letters).substr(i, 2);
      const auto rule = std::find_if(kPairRules.begin(), kPairRules.end(),
                                     [&](const PairRule& r) { return !r.pair.empty() && r.pair == pair; });
      if (rule != kPairRules.end()) {
        for (const std::string_view element : rule->elements) {
          if (!element.empty()) out.emplace_back(element);
        }
        i += 2;
        continue;
      }
    }
    const char c = letters[i];
    if (c >= 'a' && c <= 'z') {
      for (const std::string_view element : kLetterRules[static_cast<std::size_t>(c - 'a')]) {
        if (!element.empty()) out.emplace_back(element);
      }
    }
    // Characters outside a to z, such as digits and apostrophes, add no sound and are stepped
    // over.
    ++i;
  }
  // Ensures that a word with no readable letter still makes a sound.
  if (out.empty()) out.emplace_back("\u0259");
  return out;
}

}  // namespace kivo::tts
