#pragma once
// Locates the failure in a JSON text that the program's documents report: the reader's reason text
// and the 1-based line and byte column, found by walking the grammar in the same order and with
// the same look-ahead as that reader. parse() builds values with nlohmann's SAX parser and comes
// here only when it has stopped, so nothing in this file allocates values.
//
// Columns count bytes. A failure found on reading a byte ("expected ident", "invalid escape") is
// placed after that byte; one found on looking at the next byte ("expected value", "trailing
// characters") is placed on it; at the end of the text it is placed after the last byte, so an
// empty last line gives column 0.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/json.h"

namespace kivo::base::json::detail {

// A repeated object key that the duplicate-key policy refuses.
struct RefusedKey {
  std::size_t ordinal = 0;  // 1-based position among all object keys of the text, in text order
  std::string key;          // decoded
};

// The first failure of the text: a syntax error, the 128th nested array or object, or the refused
// key (reported after the key and the blanks that follow it). None when the text is one
// well-formed value followed only by blanks.
std::optional<ParseError> find_failure(std::string_view text, const std::optional<RefusedKey>& refused);

}  // namespace kivo::base::json::detail
