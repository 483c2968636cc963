#pragma once
// Where model and voice downloads come from: hosts, the hub's publisher segment and the pinned
// digests, all build settings that are empty by default. A source whose host is empty approves no
// URL, so nothing is requested until a packager (or a test) sets it.
//
// A plain value; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

struct DownloadSources {
  std::string cdn_host{};           // the maker's content delivery network ("cdn.example" or "127.0.0.1:8443")
  std::string hub_host{};           // the public model hub
  std::string hub_publisher{};      // the hub account segment of the published models
  std::string community_host{};     // the approved host of community voice files (host name only)
  std::string web_origin{};         // the maker's web site, "https://..." (built-in voice pictures)
  std::string contentvec_sha256{};  // pinned digests; empty: none pinned
  std::string rmvpe_sha256{};
  std::string crepe_sha256{};
  std::string starter_female_sha256{};
  std::string starter_male_sha256{};
  std::string virtual_cable_download_url{};

  // "https://<cdn_host>", none when the host is empty.
  std::optional<std::string> cdn_origin() const;
  std::optional<std::string> hub_origin() const;
};

// The values this build was configured with.
const DownloadSources& download_sources_from_build();

// A pinned digest as the downloader takes it: none unless it is 64 lower-case hex digits. A file
// whose row has a digest slot and no pinned digest is never requested: a download checked by its
// size alone could hand over any file of that size.
std::optional<std::string> pinned_digest(std::string_view digest);

// The code of a download this build has no source for (an empty host or digest). Nothing was
// requested and nothing was written.
inline constexpr std::string_view kDownloadNotSetUpCode = "DOWNLOAD_NOT_SET_UP";

// "[DOWNLOAD_NOT_SET_UP] <what> can't be downloaded: downloads are not set up in this build. <instead>"
// (`instead` is left out when empty).
std::string download_not_set_up_text(std::string_view what, std::string_view instead);

}  // namespace kivo::app
