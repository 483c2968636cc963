#pragma once
// The front end's open_url: a web link opened in the user's browser.
//
// Only https links with a host are opened: the text must begin with "https://" exactly and
// libcurl's URL parser must read it as an absolute URL with a host; anything else fails with
// "Only HTTPS URLs are allowed". The link goes unchanged, as one argument, to the desktop's
// default handler for https (GIO's launch of the default application, as the shell's opener
// does), never through a shell.
//
// Immediate command: it runs on the window's event-loop thread inside the dispatch and returns
// once the handler has been started.

#include <functional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"

namespace kivo::app {

inline constexpr std::string_view kOnlyHttpsUrls = "Only HTTPS URLs are allowed";

// Starts the handler for a checked link; the failure is the system's reason.
using UrlOpener = std::function<base::Result<void>(const std::string& url)>;

// The check above. Spaces are allowed where libcurl's parser allows them with CURLU_ALLOW_SPACE
// (not in the host); a NUL or another control character is not.
bool is_openable_https_url(std::string_view url);

// Checks `url` and hands it to `opener`: "Only HTTPS URLs are allowed", or "Failed to open URL:
// {reason}" when the handler cannot be started.
base::Result<void> open_https_url(const std::string& url, const UrlOpener& opener);

// The desktop's default handler (platform::dialogs::open_uri_with_default_handler).
base::Result<void> open_with_default_handler(const std::string& url);

void bind_open_url(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_bridge_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
