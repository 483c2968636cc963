#pragma once
// RFC 3339 date-times in UTC.
//
//   format_rfc3339(t)                                        // "2026-12-15T12:34:56Z"
//   format_rfc3339(t, Rfc3339Fraction::kMillis)              // "2026-12-15T12:34:56.789Z"
//   format_rfc3339(t, Rfc3339Fraction::kFewestExact, Rfc3339Zone::kPlusZero)
//                                                            // "2026-12-15T12:34:56.789+00:00"
//   parse_rfc3339("2026-12-15t13:34:56.5+01:00")             // 12:34:56.5 UTC
//
// Formatting truncates toward the past to the digits asked for. Parsing takes a full date, "T",
// "t" or a space, a time with an optional fraction of any length (digits past nanoseconds are
// dropped), then "Z", "z" or a ±hh:mm offset, and converts to UTC. Second 60 (a leap second) is
// accepted and counted as the first second of the next minute. Times outside the range of
// std::chrono::system_clock (about the years 1678 to 2262) are refused.
//
// Pure functions; any thread may call them.

#include <chrono>
#include <string>
#include <string_view>

#include "kivo-base/error.h"

namespace kivo::base {

enum class Rfc3339Fraction {
  kNone,         // whole seconds
  kMillis,       // 3 digits
  kMicros,       // 6 digits
  kNanos,        // 9 digits
  kFewestExact,  // none, 3, 6 or 9 digits: the fewest that hold the time exactly
};

enum class Rfc3339Zone {
  kZ,         // "Z"
  kPlusZero,  // "+00:00"
};

std::string format_rfc3339(std::chrono::system_clock::time_point time,
                           Rfc3339Fraction fraction = Rfc3339Fraction::kNone, Rfc3339Zone zone = Rfc3339Zone::kZ);

// Error text: "invalid RFC 3339 timestamp".
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace kivo::base
