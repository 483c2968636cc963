#pragma once
// Unicode helpers over ICU for texts held as UTF-8.
//
//   kivo::base::unicode::scalar_count("é")            // 1
//   kivo::base::unicode::trim_white_space(" a\u3000")  // "a"
//   kivo::base::unicode::to_lower_full("İ")           // "i̇" (full mapping, may grow)
//
// "White space" is the Unicode White_Space property (space, tab, line breaks, NBSP, ideographic
// space, ...). Ill-formed UTF-8 is never rejected here: each bad byte counts as one scalar value,
// is not white space and is kept unchanged by the lower-case mapping.
//
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::base::unicode {

// Number of Unicode scalar values (code points), not bytes.
std::size_t scalar_count(std::string_view text);

// True for a code point with the White_Space property.
bool is_white_space(char32_t code_point);

// True for a code point with the Alphabetic property (letters of every script, letter numbers,
// combining marks that are alphabetic).
bool is_alphabetic(char32_t code_point);

// True for a code point of the general categories Nd, Nl or No (digits of every script, Roman
// numerals, superscripts, vulgar fractions, ...).
bool is_numeric(char32_t code_point);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// A text fit to show to the user from an outside document: not empty or only white space, at most
// `max_scalars` scalar values counted over the whole text (surrounding white space included), and
// no control character (U+0000..U+001F, U+007F..U+009F). The text is judged as it stands, never
// trimmed.
bool is_clean_display_text(std::string_view text, std::size_t max_scalars);

// The first `count` scalar values of the text (the whole text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The full (context-free, locale-independent) lower-case mapping of every code point.
std::string to_lower_full(std::string_view text);
// The full upper-case mapping of every code point ("ß" gives "SS").
std::string to_upper_full(std::string_view text);

// Compatibility decomposition (NFKD, ICU's Normalizer2): compatibility mappings applied, Hangul
// syllables split into jamo, combining marks in canonical order, nothing recomposed. Ill-formed
// input is made well-formed first (as to_valid_utf8).
std::string to_nfkd(std::string_view text);

// The bytes as well-formed UTF-8: each ill-formed sequence (a maximal subpart, as ICU's U8_NEXT
// finds it) becomes one U+FFFD, everything else is kept as it stands.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace kivo::base::unicode
