#pragma once
// Absolute URLs parsed as the WHATWG URL Standard parses them, for the checks that decide whether
// an address taken from an outside document may be followed.
//
//   auto url = kivo::base::parse_url("HTTPS://Cdn.Example:443/a/./b/../c?x#y");
//   url->origin();   // "https://cdn.example"
//   url->path;       // "/a/c"
//
// Covered: the special schemes (http, https, ws, wss, ftp) with credentials, host, port, path
// (dot segments resolved, "%2e" counted as a dot, back slashes as slashes), query and fragment;
// tab and line breaks removed and leading and trailing C0 controls and spaces stripped first.
// Hosts are ASCII domain names or IPv4 text: a host that needs IDNA processing, an IPv6 literal
// or a forbidden domain code point makes the parse fail, so such an address is never approved.
// Other schemes give an opaque origin ("null") and follow the standard's rules for a non-special
// scheme: "scheme://authority/path?query#fragment" keeps its host as written (an opaque host, case
// kept, no default port), "scheme:rest" has an opaque path; query and fragment are split off
// either way, an empty one told from none. Percent-encoding in the
// path, query and fragment is kept as written (characters outside the standard's sets are
// encoded). Relative references are resolved against a base URL by join_url.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::base {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::optional<std::string> password;  // present when the authority wrote one, even empty
  std::string host;                     // lower case; empty for schemes without a host
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // serialised: "/a/b"
  std::optional<std::string> query;     // without "?"; present even when empty
  std::optional<std::string> fragment;  // without "#"; present even when empty
  bool special = false;
  bool has_authority = false;  // a non-special URL written with "//"; special ones always have one

  // The ASCII serialisation of the origin: "https://host" or "https://host:8443"; "null" for an
  // opaque origin.
  std::string origin() const;
  // The URL's text: "https://user:pw@host:8443/a/b?q#f" (special schemes; the path alone otherwise).
  std::string serialize() const;
};

// None when the text is not an absolute URL by the standard (or uses what is not covered above).
std::optional<Url> parse_url(std::string_view text);

// A query read as application/x-www-form-urlencoded: split at "&" (empty pieces skipped), each
// at its first "=", "+" read as a space and percent escapes decoded to bytes.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);
// The pairs written as application/x-www-form-urlencoded ("a=b+c&d=%2B").
std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs);

// `reference` resolved against `base` as the standard's basic URL parser does with a base: an
// absolute URL stands alone; "//host/p" takes the base's scheme; "/p" the base's scheme and
// authority; "?q" and "#f" the base's path (and query); any other text the base's path up to its
// last "/". Dot segments are then resolved. None when the result does not parse.
std::optional<Url> join_url(const Url& base, std::string_view reference);

}  // namespace kivo::base
