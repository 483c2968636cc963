#pragma once
// Opens a window entry of the application context: the application scheme serving the embedded
// front end with its policy, the asset scheme serving the asset scope's files, the origins the
// view may stay on and the entry's start page.
//
//   auto options = window_options(context, "main", roaming_dir, user_data_dir, false);
//   auto window = platform::webview::Window::open(std::move(*options), events);
//
// The returned handlers keep a pointer to `context`, which must outlive the window.

#include <filesystem>
#include <string_view>

#include "app/base/context/application_context.h"
#include "kivo-base/error.h"
#include "platform/webview.h"

namespace kivo::app::context {

// Fails with "no window entry labelled <label>" for a label the context does not have.
// `app_data_dir` is the roaming application-data folder the asset scope's "$APPDATA" stands for.
base::Result<platform::webview::WindowOptions> window_options(const ApplicationContext& context,
                                                              std::string_view label,
                                                              const std::filesystem::path& app_data_dir,
                                                              const std::filesystem::path& user_data_dir,
                                                              bool software_rendering);

}  // namespace kivo::app::context
