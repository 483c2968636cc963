#include "kivo-base/json_write.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace kivo::base::json {
namespace {

// The shortest digits that read back to the same value (Ryu, through std::to_chars), and the
// decimal exponent k with 10^(k-1) <= |value| < 10^k. `value` is finite, positive and not zero.
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};

template <class F>
ShortestDecimal shortest_decimal(F value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // "d.ddde+xx" or "de-xx"
  const std::size_t e = text.find('e');
  ShortestDecimal decimal;
  decimal.digits.push_back(text[0]);
  if (e > 1) decimal.digits.append(text.substr(2, e - 2));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int scientific_exponent = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), scientific_exponent);
  decimal.exponent = scientific_exponent + 1;
  return decimal;
}

// Lays out the digits the way Ryu's format64/format32 do, with the thresholds of `format`.
template <class F>
std::string format_float(F value, const FloatFormat& format) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) return out + "inf";
  if (value == 0) return out + (format.whole_suffix ? "0.0" : "0");

  const auto [digits, exponent] = shortest_decimal(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  if (length <= exponent && exponent <= format.max_plain_exponent) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(exponent - length), '0');
    if (format.whole_suffix) out += ".0";
  } else if (0 < exponent && exponent <= format.max_plain_exponent) {
    // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<std::size_t>(exponent));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent));
  } else if (format.min_plain_exponent < exponent && exponent <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent), '0');
    out += digits;
  } else {
    // 1234e30 -> 1.234e33, 1e30 -> 1e30
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    const int power = exponent - 1;
    if (power >= 0 && format.exponent_plus_sign) out.push_back('+');
    out += std::to_string(power);
  }
  return out;
}

}  // namespace

std::string format_f64(double value, const FloatFormat& format) { return format_float(value, format); }
std::string format_f32(float value, const FloatFormat& format) { return format_float(value, format); }

}  // namespace kivo::base::json
