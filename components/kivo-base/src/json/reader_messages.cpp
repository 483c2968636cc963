// The texts of a typed reader's refusals, as serde and serde_json word them: serde's
// `Unexpected`, `OneOf` and `Error` texts, with serde_json's own wording for null ("null") and
// floats (Ryu's shortest form, the writer's f64 format, not Rust's plain `Display`).
#include "kivo-base/json.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kivo-base/json_write.h"

namespace kivo::base::json {
namespace {

// The code point of the UTF-8 sequence at `i` and its length; a malformed byte stands for itself.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead >= 0x80 && lead < 0xC0) length = 1;
  if (text.size() - i < length) return {lead, 1};
  std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  return {code, length};
}

// Rust's `{:?}` of a string: quoted; quote, backslash, \t \r \n and NUL escaped by name; other
// control characters (C0, DEL, C1) as \u{hex}. Rust also escapes the other non-printable and the
// grapheme-extending code points by its Unicode tables, which this form leaves as they are.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [code, length] = decode_utf8(text, i);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", code);
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// serde's OneOf: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<Value::number_unsigned_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<Value::number_integer_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(value.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quoted(value.get_ref<const Value::string_t&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace kivo::base::json
