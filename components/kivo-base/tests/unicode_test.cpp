#include "kivo-base/unicode.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base::unicode_test {
using namespace unicode;
namespace {

TEST(Unicode, CountsScalarValuesNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case cases[] = {{"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
                        {"\xF0\x9F\x8E\xB5", 1}, {"\xFF" "a", 2}};
  for (const Case& c : cases) EXPECT_EQ(scalar_count(c.text), c.want) << c.text;
}

TEST(Unicode, TrimsAndSplitsOnUnicodeWhiteSpace) {
  // U+00A0 no-break space and U+3000 ideographic space are white space; U+200B is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
  const std::vector<std::string_view> want{"C4", "D4", "E4"};
  EXPECT_EQ(split_white_space(" C4\xE3\x80\x80" "D4\n\n E4 "), want);
  EXPECT_TRUE(split_white_space(" \t ").empty());
  EXPECT_TRUE(is_white_space(U'\u2028'));
  EXPECT_FALSE(is_white_space(U'x'));
}

TEST(Unicode, CleanDisplayTextCountsCharactersAndRefusesControlsAndBlankTexts) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const std::string middle_dots = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\xC2\xB7";  // 160 bytes, 80 characters
    return text;
  }();
  const Case cases[] = {
      {"80 characters", std::string(80, 'a'), true},
      {"81 characters", std::string(81, 'a'), false},
      {"80 two-byte characters", middle_dots, true},
      {"a letter between spaces", "  a  ", true},
      {"only spaces", "   ", false},
      {"only ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", false},
      {"empty", "", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"delete", "a\x7F" "b", false},
      {"next line U+0085", "a\xC2\x85" "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_clean_display_text(c.text, 80), c.want) << c.name;
}

TEST(Unicode, AlphabeticAndNumericFollowTheCharacterDatabase) {
  struct Case {
    char32_t code_point;
    bool alphabetic;
    bool numeric;
  };
  // Latin, accented, Greek, CJK, Devanagari digit, Roman numeral (letter number), superscript two,
  // combining acute (not alphabetic), punctuation, beyond U+10FFFF.
  const Case cases[] = {{U'a', true, false},      {U'\u00e9', true, false}, {U'\u03a9', true, false},
                        {U'\u65e5', true, false}, {U'7', false, true},      {U'\u0967', false, true},
                        {U'\u2163', true, true},  {U'\u00b2', false, true}, {U'\u0301', false, false},
                        {U'!', false, false},     {U' ', false, false},     {char32_t{0x110000}, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(is_alphabetic(c.code_point), c.alphabetic);
    EXPECT_EQ(is_numeric(c.code_point), c.numeric);
  }
}

TEST(Unicode, FirstScalarsCutsOnCodePointBoundaries) {
  EXPECT_EQ(first_scalars("\xC3\xA9" "abc", 2), "\xC3\xA9" "a");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(Unicode, LowerCaseUsesTheFullMapping) {
  EXPECT_EQ(to_lower_full("Alpha"), "alpha");
  EXPECT_EQ(to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // U+0130 maps to "i" followed by U+0307, three bytes from two.
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower_full("\xFF" "A"), "\xFF" "a");
}

TEST(Unicode, UpperCaseUsesTheFullMapping) {
  EXPECT_EQ(to_upper_full("alpha"), "ALPHA");
  EXPECT_EQ(to_upper_full("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  // U+00DF becomes "SS" and U+FB03 (ffi) three capitals: the mapping may grow.
  EXPECT_EQ(to_upper_full("\xC3\x9F"), "SS");
  EXPECT_EQ(to_upper_full("\xEF\xAC\x83"), "FFI");
  EXPECT_EQ(to_upper_full("\xFF" "a"), "\xFF" "A");
}

TEST(Unicode, NfkdDecomposesCompatibilityAndHangulWithoutRecomposing) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"\u00E9", "e\u0301"},                          // é: base letter and combining acute
      {"\u2026", "..."},                               // ellipsis: compatibility mapping
      {"\u00B4", " \u0301"},                          // acute accent
      {"\u2011", "\u2010"},                           // non-breaking hyphen
      {"\uAC01", "\u1100\u1161\u11A8"},               // Hangul syllable into jamo
      {"a\u0323\u0302", "a\u0323\u0302"},             // marks kept in canonical order
      {"a\u0302\u0323", "a\u0323\u0302"},             // and put into it
      {"\uFB01", "fi"},
      {"plain", "plain"},
      {"\xFF", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_nfkd(c.text), c.want);
  }
}

TEST(Unicode, ValidUtf8ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string_view bytes;
    std::string want;
  };
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string one = std::string("a") + std::string(kReplacement) + "b";
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5", "plain \xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", one},
      // A cut sequence is one maximal subpart: one replacement, the next byte kept.
      {"a\xE6\x97" "b", one},
      {"a\xF0\x9F\x8E" "b", one},
      // Overlong forms and surrogates have no valid prefix: one replacement per byte.
      {"\xC0\xAF", std::string(kReplacement) + std::string(kReplacement)},
      {"\xED\xA0\x80", std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement)},
      {std::string_view("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace kivo::base::unicode_test
