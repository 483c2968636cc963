#include "app/inference/core_models/download_sources.h"

namespace kivo::app {

std::optional<std::string> DownloadSources::cdn_origin() const {
  if (cdn_host.empty()) return std::nullopt;
  return "https://" + cdn_host;
}

std::optional<std::string> DownloadSources::hub_origin() const {
  if (hub_host.empty()) return std::nullopt;
  return "https://" + hub_host;
}

const DownloadSources& download_sources_from_build() {
  static const DownloadSources sources{
      .cdn_host = KIVO_MODEL_CDN_HOST,
      .hub_host = KIVO_MODEL_HUB_HOST,
      .hub_publisher = KIVO_MODEL_HUB_PUBLISHER,
      .community_host = KIVO_COMMUNITY_VOICE_HOST,
      .web_origin = KIVO_MAKER_WEB_ORIGIN,
      .contentvec_sha256 = KIVO_CONTENTVEC_SHA256,
      .rmvpe_sha256 = KIVO_RMVPE_SHA256,
      .crepe_sha256 = KIVO_CREPE_SHA256,
      .starter_female_sha256 = KIVO_STARTER_FEMALE_SHA256,
      .starter_male_sha256 = KIVO_STARTER_MALE_SHA256,
      .virtual_cable_download_url = KIVO_VIRTUAL_CABLE_DOWNLOAD_URL,
  };
  return sources;
}

std::optional<std::string> pinned_digest(std::string_view digest) {
  if (digest.size() != 64) return std::nullopt;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(digest);
}

std::string download_not_set_up_text(std::string_view what, std::string_view instead) {
  std::string text = "[" + std::string(kDownloadNotSetUpCode) + "] " + std::string(what) +
                     " can't be downloaded: downloads are not set up in this build.";
  if (!instead.empty()) text += " " + std::string(instead);
  return text;
}

}  // namespace kivo::app
