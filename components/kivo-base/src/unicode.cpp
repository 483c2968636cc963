/*
 * Unicode helpers for UTF-8 text built on ICU: counting, trimming, splitting, case mapping, repair
 * and NFKD. Nearly all of them step through the text with next, which also handles ill-formed
 * input, so bad bytes neither stop a loop nor raise an error. Functions that return string_view
 * give slices of their argument, which must outlive them.
 */
#include "kivo-base/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kivo::base::unicode {
namespace {

// Decodes the code point at `offset` and advances it; a bad byte gives a negative value and
// advances by one.
UChar32 next(std::string_view text, std::size_t& offset) {
  UChar32 code_point = 0;
  // ICU's macro works with int32_t positions, so the text's length must fit in one. offset must be
  // below the length; each call then consumes at least one byte, which is what lets the callers'
  // loops end.
  const auto length = static_cast<int32_t>(text.size());
  auto position = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), position, length, code_point);
  offset = static_cast<std::size_t>(position);
  return code_point;
}

bool white_at(std::string_view text, std::size_t offset, std::size_t& after) {
  after = offset;
  const UChar32 code_point = next(text, after);
  // Ill-formed bytes count as not white, so trimming and splitting keep them.
  return code_point >= 0 && u_isUWhiteSpace(code_point);
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) next(text, offset);
  return count;
}

// The range test comes before the cast, so that a large char32_t cannot turn into a negative
// UChar32.
bool is_white_space(char32_t code_point) {
  return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

bool is_alphabetic(char32_t code_point) {
  return code_point <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t code_point) {
  if (code_point > 0x10FFFF) return false;
  const auto category = u_charType(static_cast<UChar32>(code_point));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Needs some non-white content, no control characters (tab and line breaks included) and at most
// max_scalars code points. White space at the ends counts towards the limit, and an ill-formed
// sequence counts as one but is not rejected.
bool is_clean_display_text(std::string_view text, std::size_t max_scalars) {
  if (trim_white_space(text).empty()) return false;
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    const UChar32 code_point = next(text, offset);
    if (code_point >= 0 && (code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F))) return false;
  }
  return count <= max_scalars;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t after = 0;
  while (begin < text.size() && white_at(text, begin, after)) begin = after;
  // Scans forwards, since next cannot decode backwards. end moves only past non-white characters,
  // so inner spaces stay: for " a b " begin is 1, end goes 2, then 4, and the result is "a b".
  std::size_t end = begin;
  for (std::size_t offset = begin; offset < text.size();) {
    const bool white = white_at(text, offset, after);
    offset = after;
    if (!white) end = offset;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool inside = false;
  std::size_t after = 0;
  for (std::size_t offset = 0; offset < text.size(); offset = after) {
    const bool white = white_at(text, offset, after);
    // A run of white space closes one piece only, so no empty pieces arise.
    if (white && inside) {
      pieces.push_back(text.substr(start, offset - start));
      inside = false;
    } else if (!white && !inside) {
      start = offset;
      inside = true;
    }
  }
  // A piece that reaches the end of the text has no white space to close it.
  if (inside) pieces.push_back(text.substr(start));
  return pieces;
}

// Cuts between code points, never inside one; a shorter text comes back whole.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) next(text, offset);
  return text.substr(0, offset);
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// One full case mapping of every code point; ill-formed bytes are kept as they stand.
std::string map_case_full(std::string_view text, CaseMapping mapping) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const UChar32 code_point = next(text, offset);
    if (code_point < 0) {
      out.append(text.substr(start, offset - start));
      continue;
    }
    // Full mapping of one code point; at most a handful of UTF-16 units (U+0130 gives two, U+FB03 three).
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, code_point);
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root, so no language rules apply. Mapping one code point at a time
    // also hides the context: a capital sigma at the end of a word becomes the ordinary small
    // sigma, not the final form.
    const int32_t mapped_length = mapping(mapped, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) {
      out.append(text.substr(start, offset - start));
      continue;
    }
    // Eight UTF-16 units need at most 24 bytes of UTF-8, so 32 is enough.
    char bytes[32];
    int32_t byte_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(bytes, sizeof bytes, &byte_length, mapped, mapped_length, &status);
    if (U_FAILURE(status)) {
      out.append(text.substr(start, offset - start));
      continue;
    }
    out.append(bytes, static_cast<std::size_t>(byte_length));
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case_full(text, &u_strToLower); }

std::string to_upper_full(std::string_view text) { return map_case_full(text, &u_strToUpper); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t start = offset;
    if (next(bytes, offset) < 0) {
      // These three bytes are U+FFFD, the replacement character.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, offset - start));
    }
  }
  return out;
}

std::string to_nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  const std::string valid = to_valid_utf8(text);
  // If ICU cannot supply the normalizer or fails below, the repaired but undecomposed text is
  // returned, so callers get valid UTF-8 either way.
  if (U_FAILURE(status) || normalizer == nullptr) return valid;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(valid);
  const icu::UnicodeString decomposed = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  decomposed.toUTF8String(out);
  return out;
}

}  // namespace kivo::base::unicode
