// Opens the "main" window entry of the application context, as the application does, and
// optionally runs one script in its page once it has loaded.
//
//   kivo_window_probe --user-data DIR [--app-data DIR] [--eval BODY] [--stay]
//
// --eval prints the script's result (JSON) on standard output, then the program closes the window
// and exits; --stay keeps the window open until it is closed (for looking at it). Exit code 0 on
// success, 1 when the page did not load or the script failed.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/base/context/application_context.h"
#include "app/base/context/window_schemes.h"
#include "window_harness.h"

namespace {

namespace webview = kivo::platform::webview;
namespace context = kivo::app::context;

int run(int argc, char** argv) {
  std::filesystem::path user_data;
  std::filesystem::path app_data;
  std::optional<std::string> script;
  bool stay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--user-data" && i + 1 < argc) {
      user_data = argv[++i];
    } else if (arg == "--app-data" && i + 1 < argc) {
      app_data = argv[++i];
    } else if (arg == "--eval" && i + 1 < argc) {
      script = argv[++i];
    } else if (arg == "--stay") {
      stay = true;
    } else {
      user_data.clear();
      break;
    }
  }
  if (user_data.empty()) {
    fmt::print(stderr, "usage: {} --user-data DIR [--app-data DIR] [--eval BODY] [--stay]\n", argv[0]);
    return 2;
  }
  if (app_data.empty()) app_data = user_data / "app-data";
  if (!context::testing::start_gtk_on_test_display()) {
    fmt::print(stderr, "no display\n");
    return 1;
  }
  const auto app = context::build_application_context();
  auto options = context::window_options(app, "main", app_data, user_data, false);
  if (!options) return 1;
  bool loaded = false;
  bool closed = false;
  webview::WindowEvents events;
  events.load_finished = [&](const std::string&) { loaded = true; };
  events.destroyed = [&] { closed = true; };
  auto window = webview::Window::open(std::move(*options), std::move(events));
  if (!window) {
    fmt::print(stderr, "{}\n", window.error().text());
    return 1;
  }
  (*window)->show();
  if (!context::testing::pump_until([&] { return loaded; })) return 1;
  int status = 0;
  if (script) {
    auto result = context::testing::run_script(**window, *script);
    if (result) {
      fmt::print("{}\n", *result);
    } else {
      fmt::print(stderr, "{}\n", result.error().text());
      status = 1;
    }
  }
  if (stay) context::testing::pump_until([&] { return closed; }, std::chrono::hours(1));
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
