/*
 * Accepts an audio address only if it lies on the site's media host under "/audio/" and its file
 * name is 64 hexadecimal digits plus a known extension, then returns those two parts.
 */
#include "app/soundboard/situation_source/source_audio_address.h"

#include <array>
#include <algorithm>

#include <fmt/format.h>

#include "kivo-base/url.h"

namespace kivo::app {
namespace {

constexpr std::array<std::string_view, 6> kAudioExtensions{"flac", "opus", "mp3", "wav", "ogg", "m4a"};
constexpr std::size_t kRevisionDigits = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Result<SourceAudioAddress> parse_source_audio_address(std::string_view address, const SoundboardSite& site) {
  const auto url = base::parse_url(address);
  if (!url) return base::fail("Invalid source audio URL.");
  // The empty-host test matters when no site is set: media_host is then empty too and would equal
  // an empty host. The host is compared exactly, relying on media_host being lower case.
  const bool recognised = url->scheme == "https" && !url->host.empty() && url->host == site.media_host &&
                          url->username.empty() && !url->password && !url->port && !url->query && !url->fragment &&
                          url->path.starts_with("/audio/") && url->path.find_first_of("%\\") == std::string::npos;
  if (!recognised) return base::fail(fmt::format("Unrecognized {} audio address.", site.name));
  const std::string_view path = std::string_view(url->path).substr(1);
  // Folders below "/audio/" are allowed; only the last segment counts.
  const std::string_view file_name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return base::fail("Missing audio format.");
  const std::string_view digits = file_name.substr(0, dot);
  const std::string_view extension = file_name.substr(dot + 1);
  if (digits.size() != kRevisionDigits || !std::all_of(digits.begin(), digits.end(), is_hex_digit) ||
      std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) == kAudioExtensions.end()) {
    return base::fail("The source audio has no supported immutable revision.");
  }
  SourceAudioAddress out{.revision = std::string(digits), .extension = std::string(extension)};
  // Lower-cases the digits so that one revision has one spelling. Extensions are not folded: "MP3"
  // was already refused above.
  for (char& c : out.revision) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kivo::app
