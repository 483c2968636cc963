/*
 * Assembles the application's configuration from build constants and front-end settings, then
 * answers page requests from it. One settings value feeds the page policy, the plugin settings and
 * the copy kept in the context, so all three name the same hosts. A requested path is stripped of
 * its query, decoded, looked up in the embedded table with fallbacks and decompressed; an HTML
 * page then also gets its policy completed with fresh nonces. The context refers to the file table
 * and the permission table by pointer and does not own them.
 */
#include "app/base/context/application_context.h"

#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kivo-base/log.h"

namespace kivo::app::context {
namespace {

// The array has static storage, so the byte span the context keeps of it stays valid for the whole
// run. The included list may hold at most 4096 values: more would not compile, and fewer would
// leave zeros at the end.
constexpr std::array<unsigned char, 4096> kDefaultWindowIcon = {
#include "default_window_icon.inc"
};

// The placeholders the front end's pages carry where a fresh nonce goes.
constexpr std::string_view kScriptNoncePlaceholder = "__KIVO_SCRIPT_NONCE__";
// Both placeholders must match the text in the built pages exactly. One that is not found is left
// in the page and adds no nonce to the policy.
constexpr std::string_view kStyleNoncePlaceholder = "__KIVO_STYLE_NONCE__";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("app.context");
  return logger;
}

// The sources followed by each outside origin that is set; an unset one is left out.
std::vector<std::string> with_origins(std::vector<std::string> sources, std::initializer_list<std::string> origins) {
  // Leaving out empty entries lets callers pass each optional origin without testing it first, and
  // keeps stray spaces out of the header.
  for (const auto& origin : origins) {
    if (!origin.empty()) sources.push_back(origin);
  }
  return sources;
}

}  // namespace

// Derives the policy from the settings alone, so the page can reach an outside host only when its
// setting is filled in. With every origin empty, only the local sources remain. Nonces and script
// hashes are not here yet; they are added to a copy at each serving.
ContentSecurityPolicy page_policy(const FrontEndSettings& settings) {
  const std::string& maker = settings.maker_site_origin;
  const std::string& download = settings.download_server_origin;
  // The trailing slash matters: a policy source whose path ends in "/" covers everything below
  // that path, while one without it matches that exact path only. The empty case is handled first,
  // as appending to an empty origin would leave a bare path that with_origins would keep.
  const std::string soundboard_art =
      settings.soundboard_site_origin.empty() ? std::string() : settings.soundboard_site_origin + "/assets/situations/";
  // These two settings may carry a path, so they are cut down to their origin; a path in the
  // source would limit which requests it matches.
  const std::string crash_reports = origin_of(settings.crash_report_ingest);
  const std::string analytics = origin_of(settings.analytics_host);
  const std::string asset_origin(kAssetOrigin);
  const std::string app_origin(kAppOrigin);
  return ContentSecurityPolicy{
      .directives =
          {
              {"default-src", {"'self'"}},
              {"script-src", {"'self'"}},
              {"style-src", {"'self'", "'unsafe-inline'"}},
              {"img-src", with_origins({"'self'", "data:", "asset:", asset_origin}, {maker, download, soundboard_art})},
              {"media-src", with_origins({"'self'", "blob:", "asset:", asset_origin}, {maker})},
              {"font-src", {"'self'", "data:"}},
              {"connect-src", with_origins({"'self'", "ipc:", app_origin, std::string(kAppScheme) + ":"},
                                           {crash_reports, analytics, maker})},
              {"frame-src", {"'none'"}},
              {"object-src", {"'none'"}},
              {"base-uri", {"'self'"}},
          },
      .script_nonce_placeholder = std::string(kScriptNoncePlaceholder),
      .style_nonce_placeholder = std::string(kStyleNoncePlaceholder),
  };
}

namespace {

// Drops the query and the fragment.
std::string_view without_query(std::string_view path) {
  // Runs on the path while it is still escaped, so an encoded "%3F" stays part of the file name
  // and only a literal "?" or "#" cuts it.
  const auto end = path.find_first_of("?#");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

}  // namespace

ApplicationContext build_application_context() { return build_application_context_for(front_end_settings_of_build()); }

// The macro must be defined with a value, 0 or 1 for instance; leaving it undefined does not
// compile.
bool is_development_build() noexcept { return KIVO_DEVELOPMENT_BUILD != 0; }

// Takes the settings by value, so a caller can adjust the build's values first and pass its own
// set.
ApplicationContext build_application_context_for(FrontEndSettings front_end) {
  ApplicationContext context;
  context.identity = Identity{
      .product_name = "Kivo Daze",
      .version = KIVO_VERSION,
      .semantic_version = {KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR, KIVO_VERSION_PATCH},
      .bundle_identifier = "daze.marlquist.app",
      .package_name = "Kivo Daze",
      .package_authors = "Marlquist.Daze",
      .package_description = "Kivo Realtime - Real-time voice transformation",
      .executable_package_name = "kivo-live",
  };
  context.windows.push_back(platform::webview::WindowEntry{
      .label = "main",
      .page = "index.html",
      .title = "Kivo Daze",
      .width = 980,
      .height = 740,
      .min_width = 760,
      .min_height = 600,
  });
  context.security = SecuritySettings{
      .policy = page_policy(front_end),
      .asset_protocol_enabled = true,
      .asset_scope = {"$APPDATA/studio/**", "$APPDATA/tts/**", "$APPDATA/beatrice-catalogue/art/*"},
  };
  context.build = BuildSettings{
      .is_development = KIVO_DEVELOPMENT_BUILD != 0,
      .dev_url = "http://localhost:1420/",
      .front_end_dist = "../dist",
  };
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.default_window_icon = std::as_bytes(std::span(kDefaultWindowIcon));
  context.files = &built_in_front_end_files();
  context.plugins = plugin_settings(front_end.download_server_origin);
  // Moved only here, after the policy and the plugin settings have read it; moving earlier would
  // hand them unspecified strings.
  context.front_end = std::move(front_end);
  context.permissions = &page_permissions();
  return context;
}

// The pointer refers into the windows vector, so adding or removing entries, or destroying the
// context, invalidates it. With duplicate labels the first entry wins.
const platform::webview::WindowEntry* ApplicationContext::window(std::string_view label) const {
  for (const auto& entry : windows) {
    if (entry.label == label) return &entry;
  }
  return nullptr;
}

std::optional<std::string> ApplicationContext::get_embedded_file(std::string_view key) const {
  return files->get_embedded_file(key);
}

// Returns nothing only when neither the path nor any fallback is in the table, or when the chosen
// file does not decompress. An unknown path therefore yields the main page, even one such as
// "/assets/gone.js".
std::optional<FrontEndResponse> ApplicationContext::serve_front_end_path(std::string_view path) const {
  constexpr std::string_view kMainPage = "/index.html";
  // A malformed escape names no file: such a path gets the main page like any unknown one.
  std::string decoded = percent_decode(without_query(path)).value_or(std::string(kMainPage));
  if (decoded.empty() || decoded == "/") decoded = kMainPage;

  // For "/settings/" the stem is "/settings", and the candidates are "/settings/",
  // "/settings.html", "/settings/index.html" and "/index.html", in that order. The size check
  // keeps at least one character when the path is all slashes.
  std::string stem = decoded;
  while (stem.size() > 1 && stem.ends_with('/')) stem.pop_back();
  const std::array<std::string, 4> candidates = {decoded, stem + ".html", stem + "/index.html", std::string(kMainPage)};
  const EmbeddedFile* file = nullptr;
  // Stops at the first hit. The message is skipped for the last candidate, as there is no further
  // one to name.
  for (std::size_t i = 0; i < candidates.size() && file == nullptr; ++i) {
    file = files->find(candidates[i]);
    if (file == nullptr && i + 1 < candidates.size()) {
      log()->debug("asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
  }
  if (file == nullptr) return std::nullopt;
  auto body = files->get_embedded_file(file->key);
  if (!body) {
    log()->error("embedded file {} does not decompress", file->key);
    return std::nullopt;
  }

  FrontEndResponse response;
  response.key = std::string(file->key);
  // The media type is read from the body's leading bytes, so this must come before the body is
  // moved out below.
  response.media_type = std::string(front_end_media_type(file->key, *body));
  // Tests the key of the file found, not the requested path, so a main page served as a fallback
  // gets its policy too.
  if (file->key.ends_with(".html")) {
    auto served = complete_policy(security.policy, std::move(*body), file->inline_script_hashes);
    response.body = std::move(served.page);
    response.content_security_policy = std::move(served.header);
  } else {
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace kivo::app::context
