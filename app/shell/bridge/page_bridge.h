#pragma once
// Connects the shell's command bridge to the application context: the page permission table, the
// facts the shell's own operations report, the relaunch environment, and windows of the context
// opened with the bridge on the application origin.
//
//   platform::shell::AppBuilder builder;
//   kivo::app::install_page_bridge(builder, *context);
//   ...
//   auto window = kivo::app::open_context_window(app, *context, {.label = "main", ...});
//
// Main thread.

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/context/application_context.h"
#include "kivo-base/error.h"
#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::app {

void install_page_bridge(platform::shell::AppBuilder& builder, const context::ApplicationContext& context);

// This process's environment as relaunches use it: the process's own, with the locked copy of the
// rendering variables and the launch trigger in place of what the process started with.
std::vector<std::string> relaunch_environment();

struct ContextWindow {
  std::string label;
  std::filesystem::path app_data_dir;   // the roaming data folder the asset scope is relative to
  std::filesystem::path user_data_dir;  // the web view's own data
  bool software_rendering = false;
};

// Opens the context's window entry `label` in the shell, registered under that label, with the
// page bridge accepting calls from the application origin only; the context's front-end settings
// reach the page with the bridge, before any of its scripts. `context` must outlive it.
base::Result<platform::webview::Window*> open_context_window(platform::shell::App& app,
                                                             const context::ApplicationContext& context,
                                                             const ContextWindow& window,
                                                             platform::webview::WindowEvents events = {});

}  // namespace kivo::app
