#pragma once
// Helpers for programs that open real windows of the application context under a test display:
// connecting to the display of the Xvfb fixture and driving the GTK main loop until a condition
// holds, with an upper bound instead of fixed sleeps.

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "kivo-base/error.h"
#include "platform/webview.h"

namespace kivo::app::context::testing {

// Points DISPLAY at the fixture's display when KIVO_TEST_DISPLAY_FILE names one, then starts GTK.
// False when there is no display to test on.
inline bool start_gtk_on_test_display() {
  if (const char* file = std::getenv("KIVO_TEST_DISPLAY_FILE"); file != nullptr) {
    std::ifstream in(file);
    std::string display;
    if (!(in >> display)) return false;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  if (std::getenv("DISPLAY") == nullptr) return false;
  return platform::webview::start_gtk().has_value();
}

// Runs the main loop until `done()` holds or `limit` has passed; returns what `done()` last said.
// It is not asked again after it held: a condition that comes and goes (a level, a tone on the
// cable) counts when it was seen.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the blocking iteration now and then, so the deadline is noticed without busy waiting.
  const guint ticker = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    platform::webview::iterate_main_loop(true);
    held = done();
  }
  g_source_remove(ticker);
  return held;
}

// The awaited result of `body` (an async function body) as JSON. A script that outlives `limit`
// may still answer later: its answer lands in a place of its own, not in a later call's.
inline base::Result<std::string> run_script(platform::webview::Window& window, std::string body,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto result = std::make_shared<std::optional<base::Result<std::string>>>();
  window.run_script(std::move(body), [result](base::Result<std::string> r) { *result = std::move(r); });
  if (!pump_until([&] { return result->has_value(); }, limit)) return base::fail("the script did not finish");
  return std::move(**result);
}

}  // namespace kivo::app::context::testing
