/*
 * Decides which plugin operations a page may call and describes the plugins to the rest of the
 * program. Two constant tables feed the PagePermissions constructor, which turns the granted one
 * into sorted lookup keys and both into manifests. Afterwards the object is only read, through one
 * shared instance. The plugin settings are built separately and on each call.
 */
#include "app/base/context/page_permissions.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kivo::app::context {
namespace {

// The views point at string literals, which live as long as the program, so the tables own no
// text.
struct PluginOperations {
  std::string_view plugin;
  std::vector<std::string_view> operations;
};

// The default permission set of each plugin the capability names: exactly the operations granted.
const std::vector<PluginOperations>& granted_operations() {
  // Operations may stand in any order, since the constructor sorts the finished keys; the
  // manifests keep the order written here.
  static const std::vector<PluginOperations> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return table;
}

// Plugins the program links whose operations have manifests but no grant.
const std::vector<PluginOperations>& manifest_only_operations() {
  // These plugins get a manifest but no key in granted_, so a call such as
  // "plugin:deep-link|register" is refused for any window.
  static const std::vector<PluginOperations> table = {
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
  };
  return table;
}

std::string hyphenated(std::string_view operation) {
  std::string out(operation);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Gives every operation an allow and a deny permission and adds one "default" at the end. The
// process plugin, with exit and restart, yields allow-exit, deny-exit, allow-restart, deny-restart
// and default. Operations keep their underscores; only the permission names are hyphenated.
PermissionManifest manifest_of(const PluginOperations& plugin) {
  PermissionManifest manifest;
  manifest.plugin = std::string(plugin.plugin);
  for (const auto operation : plugin.operations) {
    manifest.operations.emplace_back(operation);
    manifest.permissions.push_back("allow-" + hyphenated(operation));
    manifest.permissions.push_back("deny-" + hyphenated(operation));
  }
  manifest.permissions.emplace_back("default");
  return manifest;
}

}  // namespace

PagePermissions::PagePermissions() {
  for (const auto& plugin : granted_operations()) {
    // The key has the form "plugin:process|exit", with the operation's underscores kept. Callers
    // of allows() must spell it in just this way.
    for (const auto operation : plugin.operations) granted_.push_back(fmt::format("plugin:{}|{}", plugin.plugin, operation));
    manifests_.push_back(manifest_of(plugin));
  }
  for (const auto& plugin : manifest_only_operations()) manifests_.push_back(manifest_of(plugin));
  // allows() uses a binary search, which gives wrong answers on an unsorted list, so this must
  // come after the last key is added.
  std::ranges::sort(granted_);
}

// Both tests must hold: a granted key from a window with another label is refused, and so is an
// unknown key from the permitted window. The key must match in full, as there are no wildcards or
// prefixes.
bool PagePermissions::allows(std::string_view key, std::string_view label) const {
  return label == kPermittedWindowLabel && std::ranges::binary_search(granted_, key);
}

// The instance is built on the first call, which C++ makes safe across threads, and the reference
// stays valid until the program ends.
const PagePermissions& page_permissions() {
  static const PagePermissions permissions;
  return permissions;
}

PluginSettings plugin_settings(std::string_view download_server_origin) {
  PluginSettings settings;
  settings.deep_link.desktop_schemes.emplace_back("kivorvc");
  settings.updater.active = true;
  // Without an origin the endpoint list gets no entry from here, although the updater is still
  // marked active. The origin is joined as it is, so it should come without a trailing slash.
  if (!download_server_origin.empty()) {
    settings.updater.endpoints.push_back(fmt::format("{}/latest.json", download_server_origin));
  }
  settings.updater.pubkey = KIVO_UPDATER_PUBKEY;
  return settings;
}

}  // namespace kivo::app::context
