/*
 * Derives a site's name and media host from an origin text by cutting out the host and
 * lower-casing it, so hosts can later be compared byte by byte.
 */
#include "app/soundboard/situation_source/situation_site.h"

namespace kivo::app {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string site_host_of_origin(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);
  return ascii_lower(rest.substr(0, rest.find_first_of("/:?#")));
}

SoundboardSite soundboard_site_of(std::string_view origin, std::string_view media_host) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  SoundboardSite site;
  site.origin = std::string(origin);
  site.name = site_host_of_origin(origin);
  site.media_host = media_host.empty() ? site.name : ascii_lower(media_host);
  return site;
}

SoundboardSite configured_soundboard_site() {
  return soundboard_site_of(KIVO_SOUNDBOARD_SITE_ORIGIN, KIVO_SOUNDBOARD_MEDIA_HOST);
}

std::string soundboard_site_name() { return site_host_of_origin(KIVO_SOUNDBOARD_SITE_ORIGIN); }

}  // namespace kivo::app
