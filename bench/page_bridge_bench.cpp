// The round trip of one command from the page to the native side and back: `invoke` of the page
// bridge in the application's "main" window (strict JSON, the shell's routing, a command handler
// that echoes, the reply posted to the main loop) against a bare WebKitGTK view whose script
// message handler echoes the message at once. Each page times its own sequential calls with
// The page makes its calls one after another, each as soon as the previous one has settled, so
// the time between two arrivals at the native side is one whole round trip; it is taken there with
// the steady clock (the page's own clock is coarsened to a millisecond). The counters are the
// medians and 99th percentiles in microseconds and the ratio of the medians (bridge / bare).
//
// Needs an X display: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE set, the benchmark starts
// its own through scripts/xvfb-test-display.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/bridge/page_bridge.h"
#include "app/context/application_context.h"
#include "own_display.h"
#include "platform/shell.h"
#include "window_harness.h"

namespace kivo::bench::page_bridge_bench {

namespace fs = std::filesystem;
namespace webview = platform::webview;
namespace shell = platform::shell;
namespace context = app::context;

constexpr int kCalls = 2000;

using Clock = std::chrono::steady_clock;

// Arrival times of the calls at the native side, main thread only.
std::vector<Clock::time_point> g_arrivals;

// The page's loop: `call()` is one round trip.
std::string calling_script(std::string_view call) {
  return fmt::format(R"(
    const call = () => {};
    for (let i = 0; i < {}; ++i) await call();
    return null;)",
                     call, kCalls);
}

// Round trips in microseconds, sorted, from the arrivals after the warm-up.
std::optional<std::vector<double>> round_trips() {
  constexpr std::size_t kWarmUpCalls = 50;
  if (g_arrivals.size() <= kWarmUpCalls + 1) return std::nullopt;
  std::vector<double> times;
  for (std::size_t i = kWarmUpCalls + 1; i < g_arrivals.size(); ++i) {
    times.push_back(std::chrono::duration<double, std::micro>(g_arrivals[i] - g_arrivals[i - 1]).count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

std::optional<std::vector<double>> bridge_round_trips(const context::ApplicationContext& ctx, const fs::path& data) {
  shell::AppBuilder builder;
  app::install_page_bridge(builder, ctx);
  builder.invoke_handler([](shell::Invocation&& call) {
    if (call.name != "bench_echo") return false;
    g_arrivals.push_back(Clock::now());
    call.reply.resolve(call.payload);
    return true;
  });
  bool loaded = false;
  builder.on_page_load([&](shell::App&, const shell::PageLoad& load) {
    if (load.phase == shell::PageLoadPhase::kFinished) loaded = true;
  });
  auto built = std::move(builder).build();
  if (!built) return std::nullopt;
  auto window = app::open_context_window(**built, ctx, {.label = "main", .app_data_dir = data / "app-data",
                                                        .user_data_dir = data / "webview", .software_rendering = false});
  if (!window) return std::nullopt;
  (*window)->show();
  if (!context::testing::pump_until([&] { return loaded; })) return std::nullopt;
  g_arrivals.clear();
  auto done = context::testing::run_script(
      **window, calling_script(R"(window.__KIVO_BRIDGE__.invoke("bench_echo", {value: 1}))"), std::chrono::minutes(5));
  if (!done) return std::nullopt;
  return round_trips();
}

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_arrivals.push_back(Clock::now());
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

std::optional<std::vector<double>> bare_round_trips() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<!doctype html><title>bare</title>", "https://bare.invalid/");
  gtk_widget_show_all(window);
  std::optional<std::vector<double>> times;
  if (context::testing::pump_until([&] { return loaded; })) {
    g_arrivals.clear();
    const std::string body =
        calling_script(R"(window.webkit.messageHandlers.echo.postMessage(JSON.stringify({cmd: "bench_echo", payload: {value: 1}})))");
    std::optional<std::string> json;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer out) {
          auto& target = *static_cast<std::optional<std::string>*>(out);
          target = "null";
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                      nullptr)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) target = text;
            g_free(text);
            g_object_unref(value);
          }
        },
        &json);
    if (context::testing::pump_until([&] { return json.has_value(); }, std::chrono::minutes(5))) {
      times = round_trips();
    }
  }
  gtk_widget_destroy(window);
  return times;
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  static OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const auto ctx = context::build_application_context();
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-bridge-bench-{}", ::getpid());
  std::optional<std::vector<double>> ours;
  std::optional<std::vector<double>> bare;
  for (auto _ : state) {
    fs::remove_all(data);
    ours = bridge_round_trips(ctx, data);
    bare = bare_round_trips();
  }
  fs::remove_all(data);
  if (!ours || !bare || ours->empty() || bare->empty()) {
    state.SkipWithError("a page did not finish its calls");
    return;
  }
  state.counters["bridge_median_us"] = percentile(*ours, 0.5);
  state.counters["bridge_p99_us"] = percentile(*ours, 0.99);
  state.counters["bare_median_us"] = percentile(*bare, 0.5);
  state.counters["bare_p99_us"] = percentile(*bare, 0.99);
  state.counters["ratio"] = percentile(*ours, 0.5) / percentile(*bare, 0.5);
}

BENCHMARK(BM_InvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kivo::bench::page_bridge_bench
