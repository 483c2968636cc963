/*
 * Turns a display name into a file-name stem in one pass over its UTF-8 bytes that copies the kept
 * characters, then trims the result and compares it with the reserved device names.
 */
#include "app/presets/preset_library/file_stem.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

constexpr std::size_t kMaxStemCharacters = 64;
constexpr std::array<std::string_view, 12> kReservedNames{"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                                          "com3", "com4", "lpt1", "lpt2", "lpt3", "lpt4"};

// U8_NEXT gives a negative value for an ill-formed sequence, which has to be dropped before the
// cast to an unsigned type.
bool is_kept(UChar32 code_point) {
  if (code_point < 0) return false;
  const auto c = static_cast<char32_t>(code_point);
  return c == U' ' || c == U'-' || c == U'_' || base::unicode::is_alphabetic(c) || base::unicode::is_numeric(c);
}

}  // namespace

std::expected<std::string, std::string> sanitize_file_stem(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("Preset name cannot be empty"));
  std::string kept;
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  // The limit counts kept code points, not bytes: 64 letters of three bytes each give a 192-byte
  // stem.
  for (std::int32_t offset = 0; offset < length && count < kMaxStemCharacters;) {
    const std::int32_t start = offset;
    UChar32 code_point = 0;
    U8_NEXT(bytes, offset, length, code_point);
    if (!is_kept(code_point)) continue;
    kept.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    ++count;
  }
  // Trimming follows the limit, so a name of spaces only passes the first check and is refused
  // here.
  const std::string stem(base::unicode::trim_white_space(kept));
  if (stem.empty()) return std::unexpected(std::string("Preset name contains no valid characters"));
  if (std::ranges::find(kReservedNames, base::unicode::to_lower_full(stem)) != kReservedNames.end()) {
    return std::unexpected(fmt::format("'{}' is a reserved name and cannot be used", stem));
  }
  return stem;
}

}  // namespace kivo::app
