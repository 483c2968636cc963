/*
 * Converts between UTF-8 and UTF-32 with ICU's macros, replacing what can't be decoded and
 * dropping what can't be encoded.
 */
#include "supertonic/utf32.h"

#include <unicode/utf8.h>

namespace kivo::tts::utf32 {

std::u32string decode(std::string_view text) {
  std::u32string out;
  // An upper bound, as each code point takes at least one byte.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    // Moves offset past what it read and sets c negative for an ill-formed sequence.
    U8_NEXT(bytes, offset, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append(std::string& out, char32_t code_point) {
  uint8_t bytes[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, 4, static_cast<UChar32>(code_point), error);
  // Surrogates and values above U+10FFFF have no UTF-8 form, so out stays unchanged and encode
  // skips them.
  if (error) return;
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append(out, c);
  return out;
}

}  // namespace kivo::tts::utf32
