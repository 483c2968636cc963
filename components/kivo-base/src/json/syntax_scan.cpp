#include "json/syntax_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kivo::base::json::detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

ParseError error_at(std::string_view text, std::size_t index, std::string reason) {
  const std::string_view head = text.substr(0, index);
  const std::size_t last_newline = head.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines_before = static_cast<std::size_t>(
      std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return ParseError{std::move(reason), 1 + lines_before, index - line_start};
}

// Whether a number token that the grammar accepts lies beyond the f64 range. `token` is the whole
// number, sign included.
bool is_beyond_f64(std::string_view token) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is also reported for values too small for a subnormal; those read as zero.
    // The decimal exponent of the leading nonzero digit tells the two apart.
    const std::size_t exponent_at = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_nonzero = mantissa.find_first_of("123456789");
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(first_nonzero);
    if (first_nonzero > point) ++magnitude;
    if (exponent_at != std::string_view::npos) {
      long long exponent = 0;
      std::string_view digits = token.substr(exponent_at + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
      magnitude += exponent;
    }
    return magnitude > 0;
  }
  return value == std::numeric_limits<double>::infinity() ||
         value == -std::numeric_limits<double>::infinity();
}

class Scanner {
 public:
  Scanner(std::string_view text, const std::optional<RefusedKey>& refused)
      : text_(text), refused_(refused) {}

  std::optional<ParseError> run() {
    if (value()) {
      skip_blanks();
      if (!at_end()) peek_fail("trailing characters");
    }
    return failure_;
  }

 private:
  // serde_json's budget: the 128th nested array or object fails.
  static constexpr std::size_t kDepthBudget = kMaxDepth + 1;

  bool at_end() const { return i_ == text_.size(); }
  char current() const { return text_[i_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(current())) ++i_;
  }

  // Failure after the bytes read so far.
  bool fail(std::string reason) {
    failure_ = error_at(text_, i_, std::move(reason));
    return false;
  }
  // Failure on the byte looked at (or at the end).
  bool peek_fail(std::string reason) {
    failure_ = error_at(text_, std::min(text_.size(), i_ + 1), std::move(reason));
    return false;
  }

  bool value() {
    skip_blanks();
    if (at_end()) return peek_fail("EOF while parsing a value");
    switch (current()) {
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      case '"': ++i_; return string();
      case '[': return array();
      case '{': return object();
      case '-': return number();
      default:
        if (is_digit(current())) return number();
        return peek_fail("expected value");
    }
  }

  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail("EOF while parsing a value");
      if (text_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (current() == '-') ++i_;
    if (at_end()) return fail("EOF while parsing a value");
    const char lead = text_[i_++];
    bool has_nonzero_digit = lead != '0';
    if (lead == '0') {
      if (!at_end() && is_digit(current())) return peek_fail("invalid number");
    } else if (is_digit(lead)) {
      while (!at_end() && is_digit(current())) ++i_;
    } else {
      return fail("invalid number");
    }
    if (!at_end() && current() == '.') {
      ++i_;
      const std::size_t fraction_start = i_;
      while (!at_end() && is_digit(current())) has_nonzero_digit |= text_[i_++] != '0';
      if (i_ == fraction_start) return peek_fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
      ++i_;
      bool positive_exponent = true;
      if (!at_end() && (current() == '+' || current() == '-')) positive_exponent = text_[i_++] == '+';
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(current())) {
        ++i_;
        return fail("invalid number");
      }
      std::int32_t exponent = text_[i_++] - '0';
      while (!at_end() && is_digit(current())) {
        const int digit = text_[i_++] - '0';
        if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          // An exponent beyond i32 is refused where it would make the value infinite, and otherwise
          // read as zero.
          if (has_nonzero_digit && positive_exponent) return fail("number out of range");
          while (!at_end() && is_digit(current())) ++i_;
          return true;
        }
        exponent = exponent * 10 + digit;
      }
    }
    if (is_beyond_f64(text_.substr(start, i_ - start))) return fail("number out of range");
    return true;
  }

  // After the opening quote.
  bool string() {
    bool is_utf8 = true;
    std::size_t run_start = i_;
    while (true) {
      while (!at_end() && current() != '"' && current() != '\\' &&
             static_cast<unsigned char>(current()) >= 0x20) {
        ++i_;
      }
      if (at_end()) return fail("EOF while parsing a string");
      is_utf8 = is_utf8 && is_valid_utf8(text_.substr(run_start, i_ - run_start));
      if (current() == '"') {
        ++i_;
        return is_utf8 || fail("invalid unicode code point");
      }
      if (current() == '\\') {
        ++i_;
        if (!escape()) return false;
        run_start = i_;
        continue;
      }
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool escape() {
    if (at_end()) return fail("EOF while parsing a string");
    switch (text_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u':
        return unicode_escape();
      default:
        return fail("invalid escape");
    }
  }

  bool unicode_escape() {
    std::uint32_t first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) return true;
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (text_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail("EOF while parsing a string");
    }
    code = 0;
    bool is_hex = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[i_++]);
      is_hex = is_hex && digit >= 0;
      code = code * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
    }
    return is_hex || fail("invalid escape");
  }

  bool enter() {
    if (++depth_ == kDepthBudget) return peek_fail("recursion limit exceeded");
    ++i_;
    return true;
  }

  // Between elements: after the first one a ',' must come, and no closing bracket may follow it.
  bool separator(char close, std::string_view expected_text) {
    if (current() != ',') return peek_fail(std::string(expected_text));
    ++i_;
    skip_blanks();
    if (at_end()) return peek_fail("EOF while parsing a value");
    if (current() == close) return peek_fail("trailing comma");
    return true;
  }

  bool array() {
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing a list");
      if (current() == ']') break;
      if (!first && !separator(']', "expected `,` or `]`")) return false;
      if (!value()) return false;
    }
    ++i_;
    --depth_;
    return true;
  }

  bool object() {
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (current() == '}') break;
      if (!first && !separator('}', "expected `,` or `}`")) return false;
      if (current() != '"') return peek_fail("key must be a string");
      ++i_;
      if (!string()) return false;
      ++keys_seen_;
      skip_blanks();
      if (refused_ && keys_seen_ == refused_->ordinal) return fail("duplicate field `" + refused_->key + "`");
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (current() != ':') return peek_fail("expected `:`");
      ++i_;
      if (!value()) return false;
    }
    ++i_;
    --depth_;
    return true;
  }

  std::string_view text_;
  const std::optional<RefusedKey>& refused_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::size_t keys_seen_ = 0;
  std::optional<ParseError> failure_;
};

}  // namespace

std::optional<ParseError> find_failure(std::string_view text, const std::optional<RefusedKey>& refused) {
  return Scanner(text, refused).run();
}

}  // namespace kivo::base::json::detail
