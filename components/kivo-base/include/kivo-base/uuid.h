#pragma once
// Random identifiers: version-4 UUIDs (RFC 9562, section 5.4).
//
//   std::string id = kivo::base::uuid_v4();  // "3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a"
//
// 122 random bits from the kernel's random source (getrandom(2), which blocks only until the
// pool is first seeded at boot), version nibble 4, variant bits 10. Lower-case canonical text:
// 8-4-4-4-12 hexadecimal digits.
//
// Any thread may call it. getrandom cannot fail on the kernels we support (3.17 and later) for
// 16 bytes; a failure anyway means the system is broken and ends the process.
//
// Reading: ids that must be UUIDs are accepted in four text forms, hexadecimal digits in either case:
//   "0f8fad5bd9cb469fa16570867728950e"                      32 digits
//   "0f8fad5b-d9cb-469f-a165-70867728950e"                  8-4-4-4-12 (36 characters)
//   "{0f8fad5b-d9cb-469f-a165-70867728950e}"                that form in braces (38)
//   "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"         that form after "urn:uuid:" (45)
// Nothing else: no blanks, no other prefix, version and variant bits are not checked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base {

std::string uuid_v4();

// The 16 bytes of a UUID text in one of the four forms above; none for any other text.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);
// True when parse_uuid_text reads the text.
bool is_uuid_text(std::string_view text);

}  // namespace kivo::base
