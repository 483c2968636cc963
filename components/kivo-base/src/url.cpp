/*
 * Parses, resolves and prints URLs, and reads and writes form-encoded queries. parse_url cleans
 * the input, reads the scheme and then splits: schemes in kSpecialSchemes are handled in place,
 * others go to parse_non_special. Both fill a Url whose path, query and fragment are already
 * percent-encoded, so serialize only has to join the parts. join_url builds an absolute text from
 * the base and the reference and hands it back to parse_url, which resolves the dot segments.
 */
#include "kivo-base/url.h"

#include <array>
#include <charconv>
#include <vector>

namespace kivo::base {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
// A scheme in this table gets back slashes as separators, a mandatory host, a lower-cased host and
// a default port that is dropped. Any other scheme takes the route of parse_non_special.
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{
    {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Works on single bytes, so a UTF-8 character gives one escape per byte: "é" becomes "%C3%A9".
void percent_encode_into(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The standard's path, query and fragment percent-encode sets, as far as they differ from C0.
bool in_path_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool in_query_set(unsigned char c, bool special) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
}
bool in_fragment_set(unsigned char c) { return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }

// None of the sets used here contains "%", so escapes already in the text pass through and are not
// encoded twice.
std::string encode(std::string_view text, auto in_set) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte)) {
      percent_encode_into(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}
// Besides ".." this accepts a dot written as an escape in either place: ".%2e" and "%2e." have 4
// characters, "%2e%2e" has 6.
bool is_double_dot(std::string_view segment) {
  if (segment == "..") return true;
  if (segment.size() == 4) {
    const bool first = segment.substr(0, 3) == "%2e" || segment.substr(0, 3) == "%2E";
    return (first && segment[3] == '.') || (segment[0] == '.' && (segment.substr(1) == "%2e" || segment.substr(1) == "%2E"));
  }
  if (segment.size() == 6) {
    const auto a = segment.substr(0, 3);
    const auto b = segment.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes, lower-cases and checks an ASCII domain; none for what this parser does not cover.
std::optional<std::string> parse_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') return std::nullopt;  // IPv6 literals are not covered
  // Decoding comes before the checks, so an escaped character is judged as itself: "ex%61mple"
  // becomes "example", and "%2F" becomes a slash and is refused. A "%" without two hex digits
  // stays and is then refused as forbidden.
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  std::string host;
  for (const char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::nullopt;  // needs IDNA
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    host += lower(c);
  }
  // Kept after the checks so that the result is never an empty host.
  if (host.empty()) return std::nullopt;
  return host;
}

// The path segments of `text` (which starts with "/" unless empty), dot segments resolved and
// each segment encoded; `back_slash` counts "\\" as a separator as the special schemes do.
std::string resolve_path(std::string_view path_text, bool back_slash) {
  std::vector<std::string> segments;
  if (!path_text.empty()) path_text.remove_prefix(1);  // the slash that starts the path
  // Trace for "/a/b/../c": push "a", push "b", pop "b", push "c", giving "/a/c". The last segment
  // always adds an entry, an empty one after a dot segment, so "/a/.." gives "/" and so does an
  // empty text.
  while (true) {
    std::size_t end = 0;
    while (end < path_text.size() && path_text[end] != '/' && !(back_slash && path_text[end] == '\\')) ++end;
    const std::string_view segment = path_text.substr(0, end);
    const bool last = end >= path_text.size();
    if (is_double_dot(segment)) {
      // With nothing left to pop, ".." is ignored; a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    path_text.remove_prefix(end + 1);
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// An opaque host: kept as written (case too), C0 controls and non-ASCII percent-encoded; none
// for an IPv6 literal or a forbidden host code point. An empty host is allowed.
std::optional<std::string> parse_opaque_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') return std::nullopt;
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  for (const char c : text) {
    if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
  }
  return encode(text, in_c0_control_set);
}

// The rest of a URL of a non-special scheme after "scheme:".
std::optional<Url> parse_non_special(Url url, std::string_view rest) {
  // The fragment is cut off first because it may contain "?", which must not start a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), [](unsigned char c) { return in_query_set(c, false); });
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // "?" and "#" are already gone, so only a slash can end the authority. A back slash is no
    // separator here.
    const std::size_t authority_end = rest.find('/');
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last "@" divides credentials from host, so an earlier one cannot pass for the start of
    // the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const std::size_t separator = credentials.find(':');
      url.username = encode(credentials.substr(0, separator), in_c0_control_set);
      if (separator != std::string_view::npos) {
        url.password = encode(credentials.substr(separator + 1), in_c0_control_set);
      }
    }
    std::string_view host_text = authority;
    if (const std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      const std::string_view port_text = authority.substr(port_colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (const char c : port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Testing after each digit stops long inputs before the 32-bit value could overflow.
          if (port > 65535) return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(port);
      }
    }
    if (host_text.empty() && (url.port || !url.username.empty() || url.password)) return std::nullopt;
    auto host = parse_opaque_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    url.has_authority = true;
    // An absent path must stay empty, whereas resolve_path would turn it into "/".
    if (!rest.empty()) url.path = resolve_path(rest, false);
    return url;
  }
  if (rest.starts_with("/")) {
    url.path = resolve_path(rest, false);
    return url;
  }
  // An opaque path, as in "mailto:a@b": its slashes and dot segments are not resolved, and only
  // controls and bytes above 0x7E are encoded.
  url.path = encode(rest, in_c0_control_set);
  return url;
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      percent_encode_into(out, byte);
    }
  }
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // In form data a plus stands for a space; a real plus arrives as "%2B". A "%" without two
      // hex digits is kept as it is.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    // Splitting precedes decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=1&&b" gives ("a", "1") and ("b", ""), and only the first "=" of a sequence divides it.
    const std::string_view sequence = query.substr(0, amp);
    if (!sequence.empty()) {
      const std::size_t equals = sequence.find('=');
      pairs.emplace_back(form_decode(sequence.substr(0, equals)),
                         equals == std::string_view::npos ? std::string() : form_decode(sequence.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so out is non-empty after the first pair even when its name
    // and value are empty.
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

std::string Url::origin() const {
  if (!special) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // A cleaned copy is needed because tabs and line breaks may sit inside any part, even the
  // scheme. The views below point into it, and the Url receives strings of its own.
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest(input);

  Url url;
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size() &&
         (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  // Without a colon right after the scheme characters the text is relative, which only join_url
  // can handle.
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  for (const char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  std::uint16_t default_port = 0;
  for (const SpecialScheme& scheme : kSpecialSchemes) {
    if (scheme.name == url.scheme) {
      url.special = true;
      default_port = scheme.default_port;
    }
  }
  if (!url.special) return parse_non_special(std::move(url), rest);

  // Any run of slashes (either kind) before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && rest[authority_end] != '/' && rest[authority_end] != '\\' &&
         rest[authority_end] != '?' && rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t separator = credentials.find(':');
    // The password is set only when a colon is present, so an empty password differs from none.
    url.username = std::string(credentials.substr(0, separator));
    if (separator != std::string_view::npos) url.password = std::string(credentials.substr(separator + 1));
  }
  std::string_view host_text = authority;
  if (const std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    const std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  std::string_view path_text = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  // Passing true makes back slashes separate segments, so "\a\b" is read like "/a/b".
  url.path = resolve_path(path_text, true);
  if (url.path.empty()) url.path = "/";

  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    const std::size_t hash = rest.find('#');
    // The query ends at the first "#". A bare "?" sets an empty query, which serialize still
    // prints, unlike an absent one.
    url.query = encode(rest.substr(0, hash), [](unsigned char c) { return in_query_set(c, true); });
    // The "#" is left at the front of rest, since the next test looks for it.
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    url.fragment = encode(rest.substr(1), in_fragment_set);
  }
  return url;
}

std::string Url::serialize() const {
  if (!special) {
    std::string out = scheme + ":";
    if (has_authority) {
      out += "//";
      // A password without a user name still needs the colon and the "@".
      if (!username.empty() || password) {
        out += username;
        if (password) out += ":" + *password;
        out += "@";
      }
      out += host;
      if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
  std::string out = scheme + "://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> join_url(const Url& base, std::string_view reference) {
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  // A reference with a scheme of its own stands alone.
  std::size_t scheme_end = 0;
  if (!reference.empty() && is_alpha(reference.front())) {
    while (scheme_end < reference.size() && (is_alpha(reference[scheme_end]) || is_digit(reference[scheme_end]) ||
                                             reference[scheme_end] == '+' || reference[scheme_end] == '-' ||
                                             reference[scheme_end] == '.')) {
      ++scheme_end;
    }
    // The scan stops at the first character a scheme cannot hold, so "a/b:c" stays relative while
    // "a:b" is taken as absolute.
    if (scheme_end < reference.size() && reference[scheme_end] == ':') return parse_url(reference);
  }
  // Relative references are resolved only against the special schemes.
  if (!base.special) return std::nullopt;
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (reference.size() >= 2 && is_slash(reference[0]) && is_slash(reference[1])) {
    // Two leading slashes name a new authority, so only the scheme is taken from the base.
    return parse_url(base.scheme + ":" + std::string(reference));
  }
  Url authority = base;
  // With these parts cleared, serialize gives just the scheme, credentials, host and port.
  authority.path.clear();
  authority.query.reset();
  authority.fragment.reset();
  const std::string prefix = authority.serialize();
  if (!reference.empty() && is_slash(reference.front())) return parse_url(prefix + std::string(reference));
  std::string text = prefix + base.path;
  // An empty reference means the base itself without its fragment.
  if (reference.empty()) {
    if (base.query) text += "?" + *base.query;
    return parse_url(text);
  }
  if (reference.front() == '?') return parse_url(text + std::string(reference));
  if (reference.front() == '#') {
    if (base.query) text += "?" + *base.query;
    return parse_url(text + std::string(reference));
  }
  const std::size_t last_slash = base.path.rfind('/');
  text = prefix + base.path.substr(0, last_slash == std::string::npos ? 0 : last_slash + 1);
  if (text == prefix) text += "/";
  return parse_url(text + std::string(reference));
}

}  // namespace kivo::base
