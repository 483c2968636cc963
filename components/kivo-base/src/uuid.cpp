/*
 * Produces random UUIDs as lowercase hyphenated text and parses UUID text into 16 bytes. Parsing
 * picks a form by the total length, strips any wrapper and leaves the rest to one digit reader.
 * The yes/no check runs the same parse, so both accept the same strings.
 */
#include "kivo-base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kivo::base {
namespace {

// getrandom may deliver fewer bytes than asked, so the loop continues from what is already filled.
// Any error but an interrupted call aborts, so no UUID is built from unfilled bytes.
void fill_random(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("kivo: getrandom failed; the system random source is unavailable\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kDigitsLength = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, optionally with hyphens exactly at 8, 13, 18 and 23.
std::optional<std::array<std::uint8_t, 16>> read_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair is the high half: for "4f", 4 << 4 gives 0x40, then OR with 15
    // gives 0x4f.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return bytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  // The accepted lengths 32, 36, 38 and 45 (9 + 36) all differ, so at most one form can apply.
  if (text.size() == kDigitsLength) return read_digits(text, false);
  if (text.size() == kHyphenatedLength) return read_digits(text, true);
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, kHyphenatedLength), true);
  }
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength && text.starts_with(kUrnPrefix)) {
    return read_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

bool is_uuid_text(std::string_view text) { return parse_uuid_text(text).has_value(); }

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The high half is replaced and the low half stays random: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where the parser expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace kivo::base
