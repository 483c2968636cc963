/*
 * Builds errors from an optional code and a message, and converts them to and from text of the
 * form "[CODE] message". Parsing accepts a code only in upper snake case, so text with any other
 * bracketed start stays whole as the message.
 */
#include "kivo-base/error.h"

namespace kivo::base {

std::string Error::text() const {
  if (code.empty()) return message;
  std::string out;
  out.reserve(code.size() + message.size() + 3);
  out.append("[").append(code).append("] ").append(message);
  return out;
}

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{{}, std::move(message)});
}

std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

bool is_upper_snake_code(std::string_view text) {
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<BracketedTag> bracketed_tags(std::string_view text) {
  std::vector<BracketedTag> tags;
  std::size_t pos = 0;
  while ((pos = text.find('[', pos)) != std::string_view::npos) {
    const std::size_t close = text.find(']', pos + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = text.substr(pos + 1, close - pos - 1);
    if (inner.find('[') != std::string_view::npos) {
      // "[[CODE]": the tag starts at the inner bracket.
      pos = pos + 1 + inner.rfind('[');
      continue;
    }
    const std::size_t eq = inner.find('=');
    const std::string_view name = inner.substr(0, eq);
    if (is_upper_snake_code(name)) {
      BracketedTag tag{name, std::nullopt};
      // "[A=]" gives an empty value, while "[A]" leaves it unset; a second '=' stays in the value.
      if (eq != std::string_view::npos) tag.value = inner.substr(eq + 1);
      tags.push_back(tag);
    }
    pos = close + 1;
  }
  return tags;
}

// Stricter than bracketed_tags: the tag must open the text and "[A=1]" is refused. The result
// points into the caller's text, which must outlive it.
std::optional<std::string_view> leading_code(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(1, close - 1);
  if (!is_upper_snake_code(name)) return std::nullopt;
  return name;
}

Error error_from_text(std::string_view text) {
  const auto code = leading_code(text);
  if (!code) return Error{{}, std::string(text)};
  // The 2 counts the brackets. For "[E_IO] disk full" this skips 6 characters, then one space
  // goes, leaving "disk full"; further spaces belong to the message.
  std::string_view rest = text.substr(code->size() + 2);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return Error{std::string(*code), std::string(rest)};
}

}  // namespace kivo::base
