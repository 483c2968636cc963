/*
 * Collects the front end's settings from compile-time macros, reduces addresses to origins and
 * writes the settings out as a script statement for the page. The policy and the script are both
 * built from a FrontEndSettings value, so a window needs the same one for both.
 */
#include "app/base/context/front_end_settings.h"

#include <fmt/format.h>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::app::context {

// Each macro must be defined as a string, empty when unset. Some macro names differ from their
// fields: KIVO_MODEL_CDN_HOST fills starter_voice_host, for example.
FrontEndSettings front_end_settings_of_build() {
  return FrontEndSettings{
      .install_channel = "linux_deb",
      .maker_site_origin = KIVO_MAKER_SITE_ORIGIN,
      .download_server_origin = KIVO_DOWNLOAD_SERVER_ORIGIN,
      .account_origin = KIVO_ACCOUNT_ORIGIN,
      .community_voice_host = KIVO_COMMUNITY_VOICE_HOST,
      .starter_voice_host = KIVO_MODEL_CDN_HOST,
      .voice_search_host = KIVO_VOCARIUM_CATALOG_HOST,
      .soundboard_site_origin = KIVO_SOUNDBOARD_SITE_ORIGIN,
      .analytics_host = KIVO_ANALYTICS_HOST,
      .analytics_key = KIVO_ANALYTICS_KEY,
      .crash_report_ingest = KIVO_FRONT_END_CRASH_REPORT_INGEST,
      .crash_report_key = KIVO_FRONT_END_CRASH_REPORT_KEY,
      .chat_invite_url = KIVO_CHAT_INVITE_URL,
      .review_page_url = KIVO_REVIEW_PAGE_URL,
      .download_page_url = KIVO_DOWNLOAD_PAGE_URL,
  };
}

std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto authority = scheme_end + 3;
  const auto end = address.find_first_of("/?#", authority);
  if (end == authority) return {};
  return std::string(address.substr(0, end));
}

std::string front_end_settings_script(const FrontEndSettings& settings) {
  namespace json = base::json;
  // The keys are the names the page's scripts read, so renaming one here needs the same change
  // there.
  const json::Value values = {
      {"installChannel", settings.install_channel},
      {"makerSiteOrigin", settings.maker_site_origin},
      {"downloadServerOrigin", settings.download_server_origin},
      {"accountOrigin", settings.account_origin},
      {"communityVoiceHost", settings.community_voice_host},
      {"starterVoiceHost", settings.starter_voice_host},
      {"voiceSearchHost", settings.voice_search_host},
      {"soundboardSiteOrigin", settings.soundboard_site_origin},
      {"analyticsHost", settings.analytics_host},
      {"analyticsKey", settings.analytics_key},
      {"crashReportIngest", settings.crash_report_ingest},
      {"crashReportKey", settings.crash_report_key},
      {"chatInviteUrl", settings.chat_invite_url},
      {"reviewPageUrl", settings.review_page_url},
      {"downloadPageUrl", settings.download_page_url},
  };
  // Doubled braces are fmt's escape for literal ones; the single pair takes the JSON.
  // Object.freeze protects only the top level, which is enough because every value is a string.
  // The property itself can be neither reassigned nor redefined, so running the statement again
  // with a new object throws.
  return fmt::format(
      "Object.defineProperty(window,\"__KIVO_BUILD_SETTINGS__\",{{value:Object.freeze({}),"
      "writable:false,configurable:false}});\n",
      json::write_compact(values));
}

}  // namespace kivo::app::context
