#pragma once
// The application context: one constant record describing the application to its webview shell:
// identity, window entries, the page's security policy and asset scopes, build and bundle
// settings, the default window icon and the embedded front-end files.
//
//   const auto context = kivo::app::context::build_application_context();
//   const auto* main = context.window("main");                    // 980 × 740, at least 760 × 600
//   auto served = context.serve_front_end_path("/settings?tab=audio");   // the main page
//
// The record is built from compiled-in constants only (a test may pass its own front-end
// settings): no file, environment variable or setting is read, and nothing changes it afterwards,
// so any thread may read it.
//
// Where another system's shell reaches its custom protocols through loopback web origins, this one
// registers its own URI schemes: the application origin "kivo://localhost" and the asset origin
// "asset://localhost" stand in the policy where those origins would.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/context/content_security_policy.h"
#include "app/base/context/embedded_files.h"
#include "app/base/context/front_end_settings.h"
#include "app/base/context/page_permissions.h"
#include "platform/webview.h"

namespace kivo::app::context {

inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct Identity {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  // Names the application's folders under the user's roaming and local data folders.
  std::string bundle_identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string executable_package_name;
};

struct SecuritySettings {
  ContentSecurityPolicy policy;
  bool asset_protocol_enabled = false;
  // Allow list of the asset protocol ("$APPDATA/studio/**", ...); no deny list.
  std::vector<std::string> asset_scope;
};

struct BuildSettings {
  // Development builds load the page from the front end's development server and enable the
  // web inspector; release builds serve the embedded files only.
  bool is_development = false;
  std::string dev_url;
  // The front end's build output, relative to the native project.
  std::string front_end_dist;
};

// What serving one path of the application origin gives.
struct FrontEndResponse {
  std::string key;  // the table entry served ("/index.html" for unknown paths)
  std::string body;
  std::string media_type;
  std::optional<std::string> content_security_policy;  // HTML files only
};

struct ApplicationContext {
  Identity identity;
  std::vector<platform::webview::WindowEntry> windows;
  SecuritySettings security;
  BuildSettings build;
  // Package icons of other systems' bundles ("icons/icon.icns" for macOS, "icons/icon.ico" for
  // Windows) are listed as the product has them; Linux packages use the PNG ones.
  std::vector<std::string> bundle_icons;
  std::span<const std::byte> default_window_icon;  // 32 × 32 RGBA, 4096 bytes
  const EmbeddedFiles* files = nullptr;
  PluginSettings plugins;
  const PagePermissions* permissions = nullptr;
  // What the page is told of the build; the policy and the updater follow the same values.
  FrontEndSettings front_end;

  const platform::webview::WindowEntry* window(std::string_view label) const;

  // The decompressed embedded file under `key`, or nothing.
  std::optional<std::string> get_embedded_file(std::string_view key) const;

  // Serves a request path of the application origin: query and fragment dropped, percent-decoded
  // once; "/" means "/index.html"; then the first that exists of the path, the path + ".html", the
  // path + "/index.html" and "/index.html". HTML gets fresh nonces and its policy. Nothing when not
  // even the main page exists.
  std::optional<FrontEndResponse> serve_front_end_path(std::string_view path) const;
};

// The context of this build. Never fails (running out of memory ends the process).
ApplicationContext build_application_context();
// The same with other front-end settings (a test window's own services).
ApplicationContext build_application_context_for(FrontEndSettings front_end);

// Whether this is a development build (`BuildSettings::is_development`), without building a context.
bool is_development_build() noexcept;

// The page's content security policy for these settings: an outside origin that is empty is not
// listed.
ContentSecurityPolicy page_policy(const FrontEndSettings& settings);

}  // namespace kivo::app::context
