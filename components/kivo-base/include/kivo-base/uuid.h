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

#include <string>

namespace kivo::base {

std::string uuid_v4();

}  // namespace kivo::base
