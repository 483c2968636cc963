#pragma once
// The settings of the shell's deep-link and updater plugins and the table of shell operations the
// page may call directly, with the permission manifests behind it.
//
//   const auto& table = kivo::app::context::page_permissions();
//   table.allows("plugin:window|inner_size", "main");          // true
//   table.allows("plugin:window|set_size", "main");            // false: not granted
//   table.allows("plugin:window|inner_size", "settings");      // false: "main" only
//
// One capability, local to the application, granted to the window labelled "main" only. It holds
// the default permission set of the shell's app, event, image, menu, path, resources, tray,
// webview and window operations and of the dialog, opener, process and updater plugins: 103
// operations, each keyed "plugin:<plugin>|<operation>". The application's own named commands are
// not subject to the table.
//
// Built from constants once; any thread may read it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app::context {

inline constexpr std::string_view kPermittedWindowLabel = "main";

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;  // {"kivorvc"}
};

struct UpdaterSettings {
  bool active = true;
  std::vector<std::string> endpoints;  // the download server's "/latest.json"
  // 152 characters of standard base64 encoding a minisign public-key file.
  std::string pubkey;
};

struct PluginSettings {
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
};

// One plugin's manifest: "allow-<op>" and "deny-<op>" for every operation (underscores written as
// hyphens) and its "default" set.
struct PermissionManifest {
  std::string plugin;
  std::vector<std::string> operations;
  std::vector<std::string> permissions;
};

class PagePermissions {
 public:
  PagePermissions();

  // Whether the window `label` may call the shell operation `key`.
  bool allows(std::string_view key, std::string_view label) const;
  // The 103 keys, sorted.
  std::span<const std::string> granted() const { return granted_; }
  std::span<const PermissionManifest> manifests() const { return manifests_; }

 private:
  std::vector<std::string> granted_;
  std::vector<PermissionManifest> manifests_;
};

const PagePermissions& page_permissions();

// The plugin settings of this build: the updater's endpoint on the download server (none when
// there is no download server) and its key.
PluginSettings plugin_settings(std::string_view download_server_origin);

}  // namespace kivo::app::context
