/*
 * Turns FrontEndSettings values into a content security policy header and into the script that
 * publishes them to the page, and compares the resulting text. The settings of the build must
 * leave the outside addresses empty, so the header names just the page's own origins; filled-in
 * settings then show which directive each origin joins. The address table pins down origin_of, and
 * the last test covers escaping and the published names.
 */
#include "app/base/context/front_end_settings.h"

#include <gtest/gtest.h>

#include "app/base/context/application_context.h"

namespace kivo::app::front_end_settings_test {
using namespace context;
namespace {

std::string header_of(const FrontEndSettings& settings) { return policy_header_value(page_policy(settings)); }

TEST(FrontEndSettings, BuildNamesNoOutsideServer) {
  const auto settings = front_end_settings_of_build();
  EXPECT_EQ(settings.install_channel, "linux_deb");
  // Pointers rather than copies let one loop read the fields in place, and a failure prints the
  // unexpected value.
  for (const auto* value : {&settings.maker_site_origin, &settings.download_server_origin,
                            &settings.soundboard_site_origin, &settings.analytics_host, &settings.analytics_key,
                            &settings.crash_report_ingest, &settings.crash_report_key, &settings.chat_invite_url,
                            &settings.review_page_url, &settings.download_page_url}) {
    EXPECT_EQ(*value, "");
  }
  // The policy lists the page's own origins only.
  EXPECT_EQ(header_of(settings),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: asset://localhost; media-src 'self' blob: asset: asset://localhost; "
            "font-src 'self' data:; connect-src 'self' ipc: kivo://localhost kivo:; frame-src 'none'; "
            "object-src 'none'; base-uri 'self'");
}

TEST(FrontEndSettings, PolicyListsEachOriginThatIsSet) {
  FrontEndSettings settings;
  settings.maker_site_origin = "https://maker.example";
  settings.download_server_origin = "https://downloads.example";
  settings.soundboard_site_origin = "https://sounds.example";
  // The slash here and the path below must not reach the policy: connect-src is expected to hold
  // scheme, host and port alone, ending in ":8123" and ":8124".
  settings.analytics_host = "http://127.0.0.1:8123/";
  settings.crash_report_ingest = "http://127.0.0.1:8124/api/7/envelope/";
  const std::string header = header_of(settings);
  // The closing semicolon in the needle pins the end of the directive, so an extra source after
  // the last one fails too. The soundboard site is admitted with a path, not as a whole origin.
  EXPECT_NE(header.find("img-src 'self' data: asset: asset://localhost https://maker.example "
                        "https://downloads.example https://sounds.example/assets/situations/;"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("media-src 'self' blob: asset: asset://localhost https://maker.example;"), std::string::npos)
      << header;
  EXPECT_NE(header.find("connect-src 'self' ipc: kivo://localhost kivo: http://127.0.0.1:8124 http://127.0.0.1:8123 "
                        "https://maker.example;"),
            std::string::npos)
      << header;
}

TEST(FrontEndSettings, OriginOfAddresses) {
  // An origin keeps scheme, host and port and loses path, query and fragment: the eu.example row
  // drops "/capture/?x=1". Input without a scheme or without a host gives an empty origin rather
  // than a partial one.
  const struct {
    std::string_view address;
    std::string_view origin;
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"https://eu.example/capture/?x=1", "https://eu.example"},
      {"https://ingest.example#frag", "https://ingest.example"},
      {"/relative/path", ""},
      {"https:///nohost", ""},
      {"://nohost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(origin_of(c.address), c.origin);
  }
}

TEST(FrontEndSettings, ScriptPublishesFrozenValuesWithThePageNames) {
  FrontEndSettings settings;
  settings.analytics_host = "http://127.0.0.1:8123";
  // The quote and the newline would break the script's string literal if they were copied raw; the
  // check below expects them as backslash escapes.
  settings.analytics_key = "key \"quoted\"\n";
  settings.review_page_url = "https://reviews.example/kivo?from=app";
  const std::string script = front_end_settings_script(settings);
  EXPECT_TRUE(script.starts_with("Object.defineProperty(window,\"__KIVO_BUILD_SETTINGS__\""));
  EXPECT_NE(script.find("Object.freeze({"), std::string::npos);
  EXPECT_NE(script.find("\"analyticsHost\":\"http://127.0.0.1:8123\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"analyticsKey\":\"key \\\"quoted\\\"\\n\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"installChannel\":\"linux_deb\""), std::string::npos) << script;
  // Unset values are still published, as empty strings under their page names.
  EXPECT_NE(script.find("\"crashReportIngest\":\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"reviewPageUrl\":\"https://reviews.example/kivo?from=app\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"chatInviteUrl\":\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"downloadPageUrl\":\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"starterVoiceHost\":\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"voiceSearchHost\":\"\""), std::string::npos) << script;
}

}  // namespace
}  // namespace kivo::app::front_end_settings_test
