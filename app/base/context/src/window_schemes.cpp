/*
 * Assembles the options a webview window is opened with, including the handlers for its two URL
 * schemes. A request first has its origin stripped and checked. The app scheme then answers from
 * the context's front-end files, and the asset scheme opens a file on disk if the asset scope
 * admits it. The app handler keeps a reference to the context, so the context has to outlive the
 * options and whatever copies their handlers.
 */
#include "app/base/context/window_schemes.h"

#include <unistd.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/base/context/asset_scope.h"

namespace kivo::app::context {
namespace {

namespace webview = platform::webview;

// Number of leading bytes read from an asset to judge its media type.
constexpr std::size_t kSniffBytes = 16;

// The path and query of `uri` when it lies on `origin`.
base::Result<std::string_view> path_on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return base::fail(fmt::format("request outside {}", origin));
  uri.remove_prefix(origin.size());
  if (!uri.empty() && uri.front() != '/' && uri.front() != '?' && uri.front() != '#') {
    return base::fail(fmt::format("request outside {}", origin));
  }
  return uri;
}

webview::SchemeHandler app_scheme_handler(const ApplicationContext& context) {
  return [&context](std::string_view uri) -> base::Result<webview::SchemeResponse> {
    auto path = path_on_origin(uri, kAppOrigin);
    if (!path) return std::unexpected(path.error());
    auto served = context.serve_front_end_path(*path);
    webview::SchemeResponse response;
    if (!served) {
      // A path that cannot be served is still a successful result carrying status 404; only a URL
      // outside the origin gives an error.
      response.status = 404;
      return response;
    }
    response.media_type = std::move(served->media_type);
    response.body = std::move(served->body);
    if (served->content_security_policy) {
      response.headers.emplace_back("Content-Security-Policy", std::move(*served->content_security_policy));
    }
    return response;
  };
}

webview::SchemeHandler asset_scheme_handler(const ApplicationContext& context,
                                            const std::filesystem::path& app_data_dir) {
  // The scope is built once, when the options are made, and copies of the handler share it.
  // Nothing here refers to the context after this function returns.
  auto scope = std::make_shared<const AssetScope>(context.security.asset_scope, app_data_dir);
  const bool enabled = context.security.asset_protocol_enabled;
  return [scope, enabled](std::string_view uri) -> base::Result<webview::SchemeResponse> {
    if (!enabled) return base::fail("the asset protocol is disabled");
    auto path = path_on_origin(uri, kAssetOrigin);
    if (!path) return std::unexpected(path.error());
    // The cut is made before any percent-decoding, so a question mark or hash in a file name must
    // arrive escaped. With neither present, end is npos and the whole path is kept.
    const auto end = path->find_first_of("?#");
    auto file = open_asset(*scope, path->substr(0, end));
    if (!file) return std::unexpected(file.error());
    std::array<char, kSniffBytes> head{};
    // pread leaves the descriptor's offset alone, so the same descriptor can still deliver the
    // body from its first byte. A failed or empty read leaves only the file name to judge by.
    const ssize_t got = ::pread(file->fd.get(), head.data(), head.size(), 0);
    const auto media_type = front_end_media_type(file->real_path.filename().string(),
                                                 std::string_view(head.data(), got > 0 ? std::size_t(got) : 0));
    webview::SchemeResponse response;
    // What the table does not recognise (audio, for one) WebKit sniffs itself.
    if (media_type != "application/octet-stream") response.media_type = std::string(media_type);
    response.file_size = file->size;
    response.body = std::move(file->fd);
    return response;
  };
}

}  // namespace

base::Result<webview::WindowOptions> window_options(const ApplicationContext& context, std::string_view label,
                                                    const std::filesystem::path& app_data_dir,
                                                    const std::filesystem::path& user_data_dir,
                                                    bool software_rendering) {
  const webview::WindowEntry* entry = context.window(label);
  if (entry == nullptr) return base::fail(fmt::format("no window entry labelled {}", label));
  webview::WindowOptions options;
  options.entry = *entry;
  options.allowed_origins = {std::string(kAppOrigin)};
  if (context.build.is_development) {
    // The page is appended without a separator, so dev_url has to end in a slash if the page does
    // not start with one.
    options.start_url = context.build.dev_url + entry->page;
    options.allowed_origins.push_back(context.build.dev_url.substr(0, context.build.dev_url.find('/', 8)));
  } else {
    options.start_url = fmt::format("{}/{}", kAppOrigin, entry->page);
  }
  options.schemes.push_back({std::string(kAppScheme), app_scheme_handler(context)});
  options.schemes.push_back({std::string(kAssetScheme), asset_scheme_handler(context, app_data_dir)});
  options.user_data_dir = user_data_dir;
  options.software_rendering = software_rendering;
  options.developer_extras = context.build.is_development;
  options.icon_rgba = context.default_window_icon;
  return options;
}

}  // namespace kivo::app::context
