/*
 * Hands the shell builder a permission callback and the facts its own operations report, and opens
 * windows with the page bridge attached. The builder also gets relaunch_environment as a function,
 * so the environment is put together when the shell calls it, not at set-up. Opening a window
 * builds its options from the context first and stops there on failure, before the shell is asked
 * for a window.
 */
#include "app/shell/bridge/page_bridge.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/base/context/window_schemes.h"
#include "app/base/logging/launch_mode.h"

extern char** environ;

namespace kivo::app {

void install_page_bridge(platform::shell::AppBuilder& builder, const context::ApplicationContext& context) {
  // The callback keeps this pointer and not the context, so the permission table must live as long
  // as the shell may ask. A null table refuses every call.
  const context::PagePermissions* permissions = context.permissions;
  builder.page_permission([permissions](std::string_view key, std::string_view label) {
    return permissions != nullptr && permissions->allows(key, label);
  });
  builder.shell_settings(platform::shell::ShellSettings{
      .app_name = context.identity.product_name,
      .app_version = context.identity.version,
      .identifier = context.identity.bundle_identifier,
      .developer_tools = context.build.is_development,
      .relaunch_environment = relaunch_environment,
  });
}

std::vector<std::string> relaunch_environment() {
  const auto locked = locked_environment_names();
  const auto is_locked = [&](std::string_view entry) {
    return std::ranges::any_of(locked, [&](std::string_view name) {
      // The character after the name must be '=': with a locked name "AB", "AB=1" is dropped and
      // "ABC=1" stays. The strict size test keeps that index inside the entry.
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_locked(*entry)) environment.emplace_back(*entry);
  }
  // A locked name without a stored value is not added back, so the relaunch does not see it even
  // if this process has it set.
  for (const auto name : locked) {
    if (auto value = rendering_variable(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  return environment;
}

base::Result<platform::webview::Window*> open_context_window(platform::shell::App& app,
                                                             const context::ApplicationContext& context,
                                                             const ContextWindow& window,
                                                             platform::webview::WindowEvents events) {
  auto options = context::window_options(context, window.label, window.app_data_dir, window.user_data_dir,
                                         window.software_rendering);
  if (!options) return std::unexpected(options.error());
  platform::webview::PageBridge settings;
  settings.script = context::front_end_settings_script(context.front_end);
  options->bridge = std::move(settings);
  // A development build's page comes from the development server, whose origin then makes the calls.
  std::string call_origin = context.build.is_development ? options->allowed_origins.back()
                                                         : std::string(context::kAppOrigin);
  // call_origin is its own string, filled before options is moved away here.
  return app.open_window(std::move(*options), std::move(events), std::move(call_origin));
}

}  // namespace kivo::app
