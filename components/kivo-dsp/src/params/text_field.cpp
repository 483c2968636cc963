/*
 * Checks the length of a text field in Unicode scalar values, not bytes. validate_text_field walks
 * the text with next_scalar, which decodes one UTF-8 sequence and moves the position only on
 * success. Malformed bytes, a control character or a count outside the limits all end in the same
 * message.
 */
#include "kivo-dsp/text_field.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace kivo::dsp {
namespace {

// Decodes the scalar value starting at `text[pos]` and advances `pos`; none for bytes that are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // pos is below text.size() on entry, so the unsigned subtraction cannot wrap, and a sequence cut
  // short by the end is refused before any read past it.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (continuation & 0x3F);
  }
  // minimum is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<void, PresetValidationError> validate_text_field(std::string_view field,
                                                               std::string_view text,
                                                               std::size_t min_chars,
                                                               std::size_t max_chars) {
  const auto refuse = [&] {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::Invalid,
        fmt::format("{} must contain {} to {} visible characters", field, min_chars, max_chars)});
  };
  std::size_t count = 0;
  bool has_control = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> c = next_scalar(text, pos);
    if (!c) return refuse();
    has_control = has_control || is_control(*c);
    ++count;
  }
  // A space or a combining mark counts as one; empty text passes only when min_chars is 0.
  if (count < min_chars || count > max_chars || has_control) return refuse();
  return {};
}

}  // namespace kivo::dsp
