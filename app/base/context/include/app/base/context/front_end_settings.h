#pragma once
// The front end's build settings: the install channel and the addresses of the outside services
// the page may reach, each a CMake cache value and empty by default, so that the page requests
// nothing off the machine unless a packager or a test names a host.
//
//   auto settings = kivo::app::context::front_end_settings_of_build();
//   settings.analytics_host = "http://127.0.0.1:8123";      // a test window's own service
//   auto context = kivo::app::context::build_application_context(settings);
//
// The page's policy lists only the origins that are set, and the page receives the same values
// with its command bridge at document start (`window.__KIVO_BUILD_SETTINGS__`), so a window's
// policy and its page always agree. Plain values; any thread.

#include <string>
#include <string_view>

namespace kivo::app::context {

struct FrontEndSettings {
  std::string install_channel = "linux_deb";
  // Origins ("scheme://host[:port]"), each empty when there is no such server.
  std::string maker_site_origin;
  std::string download_server_origin;
  // The sign-in service; empty: the page shows no sign-in control.
  std::string account_origin;
  // The host of community voice files (a host name); empty: no community voice downloads.
  std::string community_voice_host;
  // The delivery network of the starter voices (a host name); empty: the page offers no starter download.
  std::string starter_voice_host;
  // The outside voice catalogue's host (a host name); empty: the page offers no voice search.
  std::string voice_search_host;
  std::string soundboard_site_origin;
  // The analytics service's capture host (an origin) and its project key.
  std::string analytics_host;
  std::string analytics_key;
  // The crash-report service's ingest address and its public key.
  std::string crash_report_ingest;
  std::string crash_report_key;
  // Outside pages opened in the browser (full addresses), each empty when there is none.
  std::string chat_invite_url;
  std::string review_page_url;
  std::string download_page_url;
};

// The values this build was configured with.
FrontEndSettings front_end_settings_of_build();

// "scheme://host[:port]" of an absolute address; empty for an empty or relative one.
std::string origin_of(std::string_view address);

// The statement that publishes the settings to the page before its own scripts run: a frozen
// object with the page's names (installChannel, makerSiteOrigin, analyticsHost, ...).
std::string front_end_settings_script(const FrontEndSettings& settings);

}  // namespace kivo::app::context
