#pragma once
// Writing JSON values and numbers.
//
// Texts are written the way the program's documents expect them byte for byte: compact
// (`{"a":1,"b":[true,null]}`) or pretty with two-space indentation and ": " after keys, empty
// arrays and objects as `[]` and `{}`. Object members come out in ascending byte order of their
// keys, which the value model already keeps. Strings escape '"', '\\' and control characters
// (\b \f \n \r \t, others as \u00XX); everything else, '/' and non-ASCII included, is written as is.
//
// Floats are written as the shortest decimal that reads back to the same value (f64 or f32),
// with ".0" on whole numbers and an exponent only outside the format's thresholds:
//   f64: 1.0, 0.1, 1e16 -> "1e16", 12345678901234567.0 -> "1.2345678901234568e16", 1e-7 -> "1e-7".
// A float that is not finite is written as null.
//
// Pure functions; any thread may call them.

#include <string>
#include <string_view>

#include "kivo-base/json.h"

namespace kivo::base::json {

// When a float switches to exponent form. Let 10^(k-1) <= |v| < 10^k (k = "decimal exponent").
// Plain form is used while min_plain_exponent < k <= max_plain_exponent; outside it, "d.ddde±x".
struct FloatFormat {
  int max_plain_exponent = 16;   // 1e16 is written "1e16", 1234567890123456.0 stays plain
  int min_plain_exponent = -5;   // 0.00001 stays plain, 0.000001 becomes "1e-6"
  bool whole_suffix = true;      // 3.0 -> "3.0" (false: "3")
  bool exponent_plus_sign = false;  // 1e16 -> "1e+16"
};

inline constexpr FloatFormat kF64Format{};
inline constexpr FloatFormat kF32Format{13, -6, true, false};

// A value that is not finite gives "NaN", "inf" or "-inf" (writers put null in its place).
std::string format_f64(double value, const FloatFormat& format = kF64Format);
std::string format_f32(float value, const FloatFormat& format = kF32Format);

struct WriteOptions {
  FloatFormat float_format = kF64Format;
};

std::string write_compact(const Value& value, const WriteOptions& options = {});
std::string write_pretty(const Value& value, const WriteOptions& options = {});
// The JSON string literal of a text, quotes included.
std::string quote(std::string_view text);

}  // namespace kivo::base::json
