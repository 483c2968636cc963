/*
 * Cuts the host name out of an origin by plain text search, without a full URL parser, and applies
 * that to the origin fixed at build time.
 */
#include "app/situation_source/situation_site.h"

namespace kivo::app {

std::string site_host_of_origin(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  // User information goes first: "me@Host:8443/" becomes "Host:8443/" and ends as "host".
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);
  std::string host(rest.substr(0, rest.find_first_of("/:?#")));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::string soundboard_site_name() { return site_host_of_origin(KIVO_SOUNDBOARD_SITE_ORIGIN); }

}  // namespace kivo::app
