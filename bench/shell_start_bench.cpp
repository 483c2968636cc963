// The front end's start in the application's "main" window, from the load request to
//  - the first frame after the interface's first commit (the page's "shell_visible" milestone), and
//  - "ui_ready" less the splash screen's fixed 2,000 ms,
// each against a bare page (a React root with one heading, built by Vite the same way and served
// through a plain URI scheme) from its load request to the first frame after its first commit.
// Rounds alternate between the two in one run, each with a fresh profile; the counters are the
// medians and the ratios (application / bare page). The sizes of the main script and style sheet,
// raw and brotli-compressed, are reported beside them.
//
// Needs an X display: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE set, the benchmark starts
// its own through scripts/xvfb-test-display.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/account/sign_in/account_states.h"
#include "app/base/context/application_context.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/application/application_builder.h"
#include "disk_scheme.h"
#include "kivo-base/clock.h"
#include "own_display.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "window_harness.h"

namespace {

namespace fs = std::filesystem;
namespace shell = kivo::platform::shell;
namespace context = kivo::app::context;
using Clock = std::chrono::steady_clock;

// An odd number, so the median is a measured round: of 7 sorted values, index 3 has three on
// either side.
constexpr int kRounds = 7;
// Taken off the "ui_ready" time, so it has to match the time the splash screen really stays up; a
// difference would shift that counter and its ratio by the same amount.
constexpr double kSplashMs = 2'000.0;

// Takes its argument by value, so sorting leaves the caller's list in the order of the rounds. The
// list must not be empty. With an even count it gives the upper of the two middle values, for
// example 30 from 10, 20, 30, 40.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct AppRound {
  double shell_visible_ms = 0;
  double ui_ready_less_splash_ms = 0;
};

// Puts home and the data, state and config folders under one root, so a round reads and writes its
// own profile and not that of the user running the benchmark.
kivo::platform::Paths paths_under(const fs::path& root) {
  kivo::platform::PathEnvironment environment;
  environment.home = root.string();
  environment.xdg_data_home = (root / "data").string();
  environment.xdg_state_home = (root / "state").string();
  environment.xdg_config_home = (root / "config").string();
  environment.executable = root / "bin" / "kivo-daze";
  return kivo::platform::Paths(environment);
}

// Runs one start of the application and returns its two times. Any step that fails, or a page that
// doesn't report in time, gives an empty result, which the caller takes as the end of the
// measurement.
std::optional<AppRound> app_round(const std::shared_ptr<context::ApplicationContext>& app_context,
                                  const fs::path& data) {
  // One clock and one account session per process, as in the program.
  static const kivo::base::ManualClock clock(kivo::base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  static const std::shared_ptr<kivo::app::AccountSession> account = std::make_shared<kivo::app::AccountSession>();
  auto runtime = kivo::base::AsyncRuntime::start({});
  if (!runtime) return std::nullopt;
  // Shared between this function and the command handler, so the map stays valid for as long as
  // either still holds it. Its times come from the steady clock, not from the manual clock handed
  // to the application.
  auto milestones = std::make_shared<std::map<std::string, Clock::time_point>>();
  shell::AppBuilder builder;
  kivo::app::manage_application(builder, app_context, paths_under(data), clock, account,
                                std::shared_ptr<kivo::base::AsyncRuntime>(std::move(*runtime)),
                                [milestones](shell::CommandHandler dispatcher) {
                                  // Wraps the application's own dispatcher: a milestone is noted
                                  // first and the call then goes on unchanged, so the page still
                                  // gets its normal answer.
                                  return [milestones, dispatcher = std::move(dispatcher)](shell::Invocation&& call) {
                                    if (call.name == "record_startup_milestone") {
                                      // `try_emplace` keeps the first time for a name, so a
                                      // milestone that is reported again doesn't move the measured
                                      // moment.
                                      milestones->try_emplace(call.payload.value("milestone", std::string()),
                                                              Clock::now());
                                    }
                                    return dispatcher(std::move(call));
                                  };
                                });
  auto app = std::move(builder).build();
  if (!app) return std::nullopt;
  // Started after the application is built but before its window is opened, so creating the window
  // counts. The bare page starts its clock at the matching point.
  const auto start = Clock::now();
  auto window = kivo::app::open_context_window(**app, *app_context,
                                               {.label = "main", .app_data_dir = data / "app-data",
                                                .user_data_dir = data / "webview", .software_rendering = false});
  if (!window) return std::nullopt;
  (*window)->show();
  // "ui_ready" is awaited because the page reports it last of the two. Pumping the main context
  // here is what lets the page's calls arrive at all; after 60 s the round is given up.
  if (!context::testing::pump_until([&] { return milestones->contains("ui_ready"); }, std::chrono::seconds(60))) {
    return std::nullopt;
  }
  // Looked up separately, since the wait above only proves that "ui_ready" came.
  const auto visible = milestones->find("shell_visible");
  if (visible == milestones->end()) return std::nullopt;
  // With "ui_ready" at 2,650 ms, the second time is 650 ms. The first is not reduced, so it stands
  // as measured.
  return AppRound{ms_since(start, visible->second), ms_since(start, milestones->at("ui_ready")) - kSplashMs};
}

void serve_bare_page(WebKitURISchemeRequest* request, gpointer) {
  kivo::bench::serve_from_folder(request, KIVO_BARE_PAGE_DIST);
}

// Loads the bare page once in a plain WebKit window and returns the time to its first message, or
// nothing after 60 s. It goes through the same stages as the application's round: a fresh data
// folder, a new window, a load and a pumped main context.
std::optional<double> bare_page_round(const fs::path& data) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "bare-data").c_str(), "base-cache-directory", (data / "bare-cache").c_str(),
      nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context keeps its own reference to the manager, so the one from the constructor is
  // released here.
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(web_context, "disk", serve_bare_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Custom schemes don't count as secure by default. This and the CORS setting below let the page
  // load its scripts, as module scripts are fetched under CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "disk");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "disk");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal handler gets the address of this local, so the variable has to outlive the page. It
  // does, as the window is destroyed before the function returns.
  std::optional<Clock::time_point> visible;
  // The part after "::" must equal the name registered below, or the page's message would reach no
  // handler. Connecting before registering means that no message can slip in between.
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer at) {
                     auto* seen = static_cast<std::optional<Clock::time_point>*>(at);
                     // Only the first message sets the time; later ones leave it alone.
                     if (!*seen) *seen = Clock::now();
                   }),
                   &visible);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  const auto start = Clock::now();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 740);
  // Both properties can be set only at construction, which is why the view is made with
  // `g_object_new`.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  // The view now holds its own references to the context and the content manager, so these two are
  // dropped and both objects go away with the view.
  g_object_unref(web_context);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "disk://localhost/index.html");
  gtk_widget_show_all(window);
  std::optional<double> elapsed;
  if (context::testing::pump_until([&] { return visible.has_value(); }, std::chrono::seconds(60))) {
    elapsed = ms_since(start, *visible);
  }
  // Runs after a timeout too, so no window of this round is left to take up time in the next one.
  gtk_widget_destroy(window);
  return elapsed;
}

// Reads in binary mode, so the byte counts are exact. A file that can't be opened gives an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::size_t brotli_size(const std::string& bytes) {
  // `size` serves twice: it goes into the encoder as the room available in `out` and comes back as
  // the compressed length.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    // A failed compression shows up as a size of 0 in the counters and doesn't stop the benchmark.
    return 0;
  }
  return size;
}

// The built page's main script and style sheet (Vite names them main-<hash>).
void report_sizes(benchmark::State& state) {
  for (const auto& entry : fs::directory_iterator(fs::path(KIVO_FRONT_END_DIST) / "assets")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("main-")) continue;
    // The kind is also the prefix of the counter names, so a script gives "main_script_raw_bytes".
    // A file such as main-x.js.map ends in neither suffix and is passed over.
    const std::string kind = name.ends_with(".js") ? "main_script" : name.ends_with(".css") ? "style_sheet" : "";
    if (kind.empty()) continue;
    const std::string bytes = read_file(entry.path());
    state.counters[kind + "_raw_bytes"] = static_cast<double>(bytes.size());
    state.counters[kind + "_brotli_bytes"] = static_cast<double>(brotli_size(bytes));
  }
}

void BM_ShellStart(benchmark::State& state) {
  // Has to be constructed before GTK is started, because GTK opens its display at that point.
  // Being static, it lasts until the process ends.
  static kivo::bench::OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const auto app_context = std::make_shared<context::ApplicationContext>(context::build_application_context());
  // The process id keeps two benchmark processes running at the same time out of each other's
  // folder.
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-shell-start-{}", ::getpid());
  std::vector<double> visible;
  std::vector<double> ready;
  std::vector<double> bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Clearing the folder each round makes every start a first one; otherwise later rounds would
      // find data and caches left by the earlier ones.
      fs::remove_all(data);
      auto ours = app_round(app_context, data / "app");
      auto baseline = bare_page_round(data / "bare");
      // A round counts only if both sides finished, so the three lists stay equally long and their
      // medians cover the same rounds.
      if (!ours || !baseline) {
        state.SkipWithError("a page did not reach its first frame");
        break;
      }
      visible.push_back(ours->shell_visible_ms);
      ready.push_back(ours->ui_ready_less_splash_ms);
      bare.push_back(*baseline);
    }
  }
  fs::remove_all(data);
  report_sizes(state);
  // With no completed round there is nothing to take a median of, and `median` would read past the
  // end of an empty list. The sizes are reported even so.
  if (visible.empty()) return;
  state.counters["shell_visible_median_ms"] = median(visible);
  state.counters["ui_ready_less_splash_median_ms"] = median(ready);
  state.counters["bare_page_median_ms"] = median(bare);
  // This is the ratio of the two medians, not the median of the per-round ratios: 600 ms against
  // 300 ms gives 2.
  state.counters["shell_visible_ratio"] = median(visible) / median(bare);
  state.counters["ui_ready_less_splash_ratio"] = median(ready) / median(bare);
}

// One iteration already holds all the rounds, so the time the library prints covers the whole
// series; the figures to compare are the counters.
BENCHMARK(BM_ShellStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
