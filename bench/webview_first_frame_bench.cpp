// From the load request to the page's first animation frame after loading: the application's
// "main" window (its own web context, the embedded brotli table, the policy with fresh nonces)
// against a bare WebKitGTK view with its own web context that loads the same Vite output from disk
// through a plain URI scheme. Rounds alternate between the two in one run; the counters are the
// medians and their ratio (main window / bare view).
//
// Needs an X display: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE set, the benchmark starts
// its own through scripts/xvfb-test-display.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/base/context/application_context.h"
#include "app/base/context/window_schemes.h"
#include "disk_scheme.h"
#include "own_display.h"
#include "window_harness.h"

namespace {

namespace fs = std::filesystem;
namespace webview = kivo::platform::webview;
namespace context = kivo::app::context;
using Clock = std::chrono::steady_clock;

// Nine rounds run inside the benchmark's single iteration, and the odd count gives the median one
// middle sample.
constexpr int kRounds = 9;
// Both sides run this as the body of an async function: it returns only once an animation frame
// callback has fired, so its completion marks the frame.
constexpr std::string_view kFirstFrame = "await new Promise(requestAnimationFrame); return 1;";

// Sorts its own copy, so the caller's samples keep their order. Nine values give index 9 / 2 = 4,
// the fifth smallest; an even count gives the upper of the two middle ones. The input must not be
// empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Options are built before the clock starts, while everything Window::open does is counted. Any
// failed step gives no value instead of a time. `loaded` is declared before the window, so it
// outlives the handler that writes to it.
std::optional<double> main_window_round(const context::ApplicationContext& app, const fs::path& data) {
  auto options = context::window_options(app, "main", data / "app-data", data / "webview", false);
  if (!options) return std::nullopt;
  bool loaded = false;
  webview::WindowEvents events;
  events.load_finished = [&](const std::string&) { loaded = true; };
  const auto start = Clock::now();
  auto window = webview::Window::open(std::move(*options), std::move(events));
  if (!window) return std::nullopt;
  (*window)->show();
  if (!context::testing::pump_until([&] { return loaded; })) return std::nullopt;
  if (!context::testing::run_script(**window, std::string(kFirstFrame))) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void serve_from_disk(WebKitURISchemeRequest* request, gpointer) {
  kivo::bench::serve_from_folder(request, KIVO_FRONT_END_DIST);
}

// The context and its scheme are set up before the clock starts; creating the window and view
// falls inside the measured time.
std::optional<double> bare_view_round() {
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, "disk", serve_from_disk, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "disk");
  // Module scripts are fetched in CORS mode, which a custom scheme has to be registered for.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "disk");
  bool loaded = false;
  const auto start = Clock::now();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 740);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  // The view holds its own reference to the context, so dropping this one leaves the context to
  // live as long as the view.
  g_object_unref(web_context);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Connected before the load is requested, so the finish cannot be missed. The unary plus turns
  // the captureless lambda into the plain function pointer that G_CALLBACK casts; the flag
  // therefore travels as user data.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_uri(view, "disk://localhost/index.html");
  gtk_widget_show_all(window);
  std::optional<double> elapsed;
  if (context::testing::pump_until([&] { return loaded; })) {
    bool framed = false;
    webkit_web_view_call_async_javascript_function(
        view, kFirstFrame.data(), static_cast<gssize>(kFirstFrame.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer done) {
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                      nullptr)) {
            // The finish call hands over a reference, released here because only the completion
            // matters, not the value.
            g_object_unref(value);
          }
          *static_cast<bool*>(done) = true;
        },
        &framed);
    if (context::testing::pump_until([&] { return framed; })) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  // GTK keeps toplevel windows alive until they are destroyed. This also runs after a load that
  // timed out, when `elapsed` is still empty.
  gtk_widget_destroy(window);
  return elapsed;
}

void BM_FirstAnimationFrame(benchmark::State& state) {
  static kivo::bench::OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const auto app = context::build_application_context();
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-first-frame-{}", ::getpid());
  std::vector<double> ours;
  std::vector<double> bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts without the data folder of the one before, so nothing stored there can
      // shorten a later load.
      fs::remove_all(data);
      auto a = main_window_round(app, data);
      auto b = bare_view_round();
      if (!a || !b) {
        state.SkipWithError("a page did not reach its first frame");
        break;
      }
      // Samples are added only in pairs, so the two lists stay equally long and the check on
      // `ours` below covers both medians.
      ours.push_back(*a);
      bare.push_back(*b);
    }
  }
  fs::remove_all(data);
  if (ours.empty()) return;
  state.counters["main_window_median_ms"] = median(ours);
  state.counters["bare_view_median_ms"] = median(bare);
  state.counters["ratio"] = median(ours) / median(bare);
}

BENCHMARK(BM_FirstAnimationFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
