// The round trip of one command from the page to the native side and back: `invoke` of the page
// bridge in the application's "main" window (strict JSON, the shell's routing, a command handler
// that echoes, the reply posted to the main loop) against a bare WebKitGTK view whose script
// message handler echoes the message at once. Each page times its own sequential calls with
// The page makes its calls one after another, each as soon as the previous one has settled, so
// the time between two arrivals at the native side is one whole round trip; it is taken there with
// the steady clock (the page's own clock is coarsened to a millisecond). The counters are the
// medians and 99th percentiles in microseconds and the ratio of the medians (bridge / bare). Both
// pages stay open and take turns, round by round, so a busy machine weighs on both alike.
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

#include "app/base/context/application_context.h"
#include "app/shell/bridge/page_bridge.h"
#include "main_window_page.h"
#include "own_display.h"
#include "platform/shell.h"
#include "round_trip_timing.h"
#include "window_harness.h"

namespace kivo::bench::page_bridge_bench {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace context = app::context;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int kCallsPerRound = 300;
constexpr std::size_t kWarmUpCalls = 20;

// Arrival times of the calls at the native side, main thread only.
std::vector<Clock::time_point> g_arrivals;

// The page's loop: `call()` is one round trip.
std::string calling_script(std::string_view call) {
  return fmt::format(R"(
    const call = () => {};
    for (let i = 0; i < {}; ++i) await call();
    return null;)",
                     call, kCallsPerRound);
}

// Adds the round trips of the last round, in microseconds, after its warm-up.
bool collect_round(std::vector<double>& times) { return bench::collect_round(g_arrivals, kWarmUpCalls, times); }

// The application's "main" window with the page bridge and a command handler that echoes.
class BridgePage {
 public:
  bool open(const context::ApplicationContext& ctx, const fs::path& data) {
    return page_.open(ctx, data, [](shell::AppBuilder& builder) {
      builder.invoke_handler([](shell::Invocation&& call) {
        if (call.name != "bench_echo") return false;
        g_arrivals.push_back(Clock::now());
        call.reply.resolve(call.payload);
        return true;
      });
    });
  }

  bool round(std::vector<double>& times) {
    return page_.run(calling_script(R"(window.__KIVO_BRIDGE__.invoke("bench_echo", {value: 1}))")) &&
           collect_round(times);
  }

 private:
  MainWindowPage page_;
};

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_arrivals.push_back(Clock::now());
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// A bare view whose script message handler echoes at once.
class BarePage {
 public:
  BarePage() = default;
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;
  ~BarePage() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  bool open() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded_);
    webkit_web_view_load_html(view_, "<!doctype html><title>bare</title>", "https://bare.invalid/");
    gtk_widget_show_all(window_);
    return context::testing::pump_until([this] { return loaded_; });
  }

  bool round(std::vector<double>& times) {
    const std::string body = calling_script(
        R"(window.webkit.messageHandlers.echo.postMessage(JSON.stringify({cmd: "bench_echo", payload: {value: 1}})))");
    bool finished = false;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer done) {
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                      nullptr)) {
            g_object_unref(value);
          }
          *static_cast<bool*>(done) = true;
        },
        &finished);
    return context::testing::pump_until([&] { return finished; }, std::chrono::minutes(5)) && collect_round(times);
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

void BM_InvokeRoundTrip(benchmark::State& state) {
  static OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const auto ctx = context::build_application_context();
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-bridge-bench-{}", ::getpid());
  fs::remove_all(data);
  std::vector<double> ours;
  std::vector<double> bare;
  bool ran = false;
  for (auto _ : state) {
    BridgePage bridge_page;
    BarePage bare_page;
    ran = bridge_page.open(ctx, data) && bare_page.open();
    for (int round = 0; ran && round < kRounds; ++round) ran = bridge_page.round(ours) && bare_page.round(bare);
  }
  fs::remove_all(data);
  if (!ran) {
    state.SkipWithError("a page did not finish its calls");
    return;
  }
  state.counters["bridge_median_us"] = percentile(ours, 0.5);
  state.counters["bridge_p99_us"] = percentile(ours, 0.99);
  state.counters["bare_median_us"] = percentile(bare, 0.5);
  state.counters["bare_p99_us"] = percentile(bare, 0.99);
  state.counters["ratio"] = percentile(ours, 0.5) / percentile(bare, 0.5);
}

BENCHMARK(BM_InvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kivo::bench::page_bridge_bench
