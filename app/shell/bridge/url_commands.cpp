/*
 * Checks a link, hands it unchanged to an opener and turns a failure into the text the front end
 * gets. The page's command runs open_https_url with the desktop's default handler; the opener is a
 * parameter, so the check and the error texts do not depend on how a link is started.
 */
#include "app/shell/bridge/url_commands.h"

#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/command_dialog.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;

constexpr std::string_view kHttpsPrefix = "https://";

// libcurl allocates the handle and the texts it returns, so each must go back through libcurl's
// own release function, not delete.
struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

bool is_openable_https_url(std::string_view url) {
  if (!url.starts_with(kHttpsPrefix)) return false;
  // The parser reads a C string: a NUL would cut the checked text short of what is handed on.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return false;
  // A string_view need not end in a NUL, so the parser gets a terminated copy.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  // Takes ownership before the host is tested, so the text is freed whether it is empty or not.
  const std::unique_ptr<char, CurlTextDeleter> held(host);
  return host != nullptr && *host != '\0';
}

base::Result<void> open_https_url(const std::string& url, const UrlOpener& opener) {
  if (!is_openable_https_url(url)) return base::fail(std::string(kOnlyHttpsUrls));
  if (auto opened = opener(url); !opened) return base::fail(fmt::format("Failed to open URL: {}", opened.error().text()));
  return {};
}

base::Result<void> open_with_default_handler(const std::string& url) {
  auto opened = platform::dialogs::open_uri_with_default_handler(url);
  if (!opened) return base::fail(std::move(opened.error()));
  return {};
}

void bind_open_url(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "open_url", context, std::move(call),
      [](const std::string& url) -> Outcome {
        if (auto opened = open_https_url(url, open_with_default_handler); !opened) {
          return commands::fail(opened.error().text());
        }
        return Reply();
      },
      Arg<std::string>{"url"});
}

void register_bridge_commands(commands::CommandRegistry& registry) {
  registry.bind("open_url", &bind_open_url);
}

}  // namespace kivo::app
