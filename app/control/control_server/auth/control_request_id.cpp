/*
 * Accepts or refuses a request id by its length first, since the four allowed forms have four
 * different lengths, and then by its punctuation and digits.
 */
#include "app/control/control_server/auth/control_request_id.h"

#include <algorithm>
#include <cstddef>

namespace kivo::app {
namespace {

// True for empty text as well; the callers pass pieces of a fixed, nonzero length.
bool request_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool hyphenated_request_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return false;
  }
  // The pieces step over the dashes: 8 + 4 + 4 + 4 + 12 digits and 4 dashes make the 36
  // characters.
  return request_hex_digits(text.substr(0, 8)) && request_hex_digits(text.substr(9, 4)) && request_hex_digits(text.substr(14, 4)) &&
         request_hex_digits(text.substr(19, 4)) && request_hex_digits(text.substr(24, 12));
}

}  // namespace

bool is_control_request_id(std::string_view id) noexcept {
  switch (id.size()) {
    case 32:
      return request_hex_digits(id);
    case 36:
      return hyphenated_request_uuid(id);
    case 38:
      return id.front() == '{' && id.back() == '}' && hyphenated_request_uuid(id.substr(1, 36));
    case 45:
      return id.starts_with("urn:uuid:") && hyphenated_request_uuid(id.substr(9));
    default:
      return false;
  }
}

}  // namespace kivo::app
