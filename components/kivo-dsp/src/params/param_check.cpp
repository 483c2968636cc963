/*
 * Checks that a JSON parameter value is plain, bounded data before an effect uses it. One
 * recursive function walks the value by type, applying limits to numbers, texts, keys and
 * container sizes, and stops at the first failure. Refusals made here carry the InvalidParams kind
 * and a message that begins with a label.
 */
#include "kivo-dsp/param_check.h"

#include <cmath>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "kivo-dsp/text_field.h"

namespace kivo::dsp {
namespace {

constexpr double kMaxMagnitude = 1000000.0;
constexpr std::size_t kMaxTextChars = 128;
constexpr std::size_t kMaxKeyChars = 64;
constexpr std::size_t kMaxElements = 64;
constexpr std::string_view kKeyLabel = "parameter key";

using Check = std::expected<void, PresetValidationError>;

// Builds messages such as "effect params contains a path or URL".
std::unexpected<PresetValidationError> refuse(std::string_view label, std::string_view what) {
  return std::unexpected(
      PresetValidationError{PresetErrorKind::InvalidParams, fmt::format("{} {}", label, what)});
}

// The visible-text rule, its message carried into the invalid-parameters kind.
Check visible_text(std::string_view label, std::string_view text, std::size_t min_chars,
                   std::size_t max_chars) {
  auto checked = validate_text_field(label, text, min_chars, max_chars);
  if (!checked) {
    return std::unexpected(
        PresetValidationError{PresetErrorKind::InvalidParams, std::move(checked.error().message)});
  }
  return {};
}

bool looks_like_path(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.starts_with('/') ||
         text.starts_with('\\') || text.find("../") != std::string_view::npos ||
         text.find("..\\") != std::string_view::npos;
}

// Explicit ASCII ranges keep the test independent of the locale; bytes of multi-byte UTF-8
// characters fail it.
bool is_key_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

// Nested values are checked under the same label, so a failure deep in an array names the outer
// value and not the element.
Check check(const base::json::Value& value, std::string_view label) {
  using Type = base::json::Value::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::boolean:
      return {};
    case Type::number_unsigned:
    case Type::number_integer:
    case Type::number_float: {
      // Integers are compared as doubles too. Rounding of huge ones does not matter, as the limit
      // of 1000000, itself accepted, is far below where doubles lose whole numbers.
      const double number = value.get<double>();
      if (!std::isfinite(number) || std::abs(number) > kMaxMagnitude) {
        return refuse(label, "is not a bounded finite number");
      }
      return {};
    }
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Values may be empty (minimum 0), whereas object keys below need at least one character.
      if (auto ok = visible_text(label, text, 0, kMaxTextChars); !ok) return ok;
      if (looks_like_path(text)) return refuse(label, "contains a path or URL");
      return {};
    }
    case Type::array:
      if (value.size() > kMaxElements) return refuse(label, "contains an oversized array");
      for (const auto& element : value) {
        if (auto ok = check(element, label); !ok) return ok;
      }
      return {};
    case Type::object:
      // The limit counts direct members only; each nested container gets its own count of up to
      // 64.
      if (value.size() > kMaxElements) return refuse(label, "contains an oversized object");
      for (const auto& [key, member] : value.items()) {
        // Length and visibility come before the byte test, so a key failing both gets the text
        // rule's message.
        if (auto ok = visible_text(kKeyLabel, key, 1, kMaxKeyChars); !ok) return ok;
        for (const char c : key) {
          if (!is_key_byte(c)) return refuse(kKeyLabel, "contains unsupported characters");
        }
        if (auto ok = check(member, label); !ok) return ok;
      }
      return {};
    case Type::binary:
    case Type::discarded:
      // The JSON layer never produces these; one built in code is no plain parameter value.
      return refuse(label, "is not a bounded finite number");
  }
  return {};
}

}  // namespace

std::expected<void, PresetValidationError> validate_param_value(const base::json::Value& value,
                                                                std::string_view label) {
  return check(value, label);
}

}  // namespace kivo::dsp
