// The page permission table, its check and the plugin settings of the context.
#include "app/base/context/page_permissions.h"

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "kivo-base/base64.h"

namespace kivo::app::page_permissions_test {

using namespace kivo::app::context;

TEST(PagePermissionsTest, GrantsTheDefaultSetsOfTheThirteenPlugins) {
  const auto& table = page_permissions();
  // The total agrees with the per-plugin counts below, which add up to 103 over thirteen plugins.
  EXPECT_EQ(table.granted().size(), 103u);
  std::map<std::string, int> per_plugin;
  for (const auto& key : table.granted()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // 7 is the length of "plugin:". In "plugin:window|inner_size" the bar is at index 13, so 13 -
    // 7 = 6 characters give "window".
    per_plugin[key.substr(7, key.find('|') - 7)] += 1;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},      {"dialog", 3},  {"event", 4},    {"image", 5},
                                                    {"menu", 22},    {"opener", 2},  {"path", 8},     {"process", 2},
                                                    {"resources", 1}, {"tray", 12},  {"updater", 4},  {"webview", 4},
                                                    {"window", 28}}));
}

TEST(PagePermissionsTest, AllowsGrantedOperationsToTheMainWindowOnly) {
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  // Keys and labels must match exactly: a capital letter in the label, a trailing space in the key
  // or a missing plugin prefix is refused. So is an operation outside the granted set, even when
  // its plugin has other grants.
  const Case cases[] = {
      {"plugin:window|inner_size", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:window|set_size", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:deep-link|register", "main", false},
      {"plugin:window|inner_size", "settings", false},
      {"plugin:window|inner_size", "Main", false},
      {"plugin:window|inner_size ", "main", false},
      {"get_status", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.label);
    EXPECT_EQ(page_permissions().allows(c.key, c.label), c.allowed);
  }
}

TEST(PagePermissionsTest, ManifestsPairAllowAndDenyForEveryOperation) {
  std::map<std::string, const PermissionManifest*> by_plugin;
  for (const auto& manifest : page_permissions().manifests()) by_plugin[manifest.plugin] = &manifest;
  // There are more manifests than plugins with grants, since a plugin such as deep-link can have a
  // manifest and no granted operation. Two manifests with one name would share an entry and lower
  // this count.
  EXPECT_EQ(by_plugin.size(), 15u);
  // Checked before indexing, because operator[] on a missing name would insert a null pointer that
  // is then followed.
  ASSERT_TRUE(by_plugin.contains("tray"));
  const auto& tray = by_plugin["tray"]->permissions;
  EXPECT_NE(std::ranges::find(tray, "allow-set-tooltip"), tray.end());
  EXPECT_NE(std::ranges::find(tray, "deny-set-tooltip"), tray.end());
  EXPECT_EQ(tray.back(), "default");
  ASSERT_TRUE(by_plugin.contains("deep-link"));
  EXPECT_EQ(by_plugin["deep-link"]->operations,
            (std::vector<std::string>{"get_current", "is_registered", "register", "unregister"}));
}

TEST(PagePermissionsTest, ContextCarriesThePluginSettings) {
  const auto context = build_application_context();
  // Comparing addresses shows that the context refers to the shared table, not to a copy.
  EXPECT_EQ(context.permissions, &page_permissions());
  EXPECT_EQ(context.plugins.deep_link.desktop_schemes, (std::vector<std::string>{"kivorvc"}));
  EXPECT_TRUE(context.plugins.updater.active);
  // No download server in this build: the updater has nowhere to look.
  EXPECT_TRUE(context.plugins.updater.endpoints.empty());
  // The update address is the download origin followed by "/latest.json".
  FrontEndSettings packaged;
  packaged.download_server_origin = "https://downloads.example";
  EXPECT_EQ(build_application_context_for(packaged).plugins.updater.endpoints,
            (std::vector<std::string>{"https://downloads.example/latest.json"}));
  // A minisign public-key file: a comment line and the key line.
  EXPECT_EQ(context.plugins.updater.pubkey.size(), 152u);
  const auto decoded = base::base64_decode(context.plugins.updater.pubkey);
  ASSERT_TRUE(decoded.has_value());
  const std::string& file = *decoded;
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  // If there were no newline, npos + 1 would wrap to 0 and the comparison would see "un" from the
  // comment line, so it would fail.
  EXPECT_EQ(file.substr(file.find('\n') + 1, 2), "RW");
}

}  // namespace kivo::app::page_permissions_test
