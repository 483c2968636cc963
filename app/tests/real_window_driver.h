#pragma once
// Drives the application's real "main" window on the test display as a user would: the window is
// built with the program's own managed states, page bridge and dispatcher (manage_application)
// over folders under a temporary root, every call the page makes is recorded before the real
// binding answers it, and clicks, keys and text reach the page through xdotool, so GTK and WebKit
// deliver trusted events.
//
//   RealWindowOptions options{.root = root_};
//   options.local_storage = {{"kivorvc_language", "de"}};   // in place before the page's scripts
//   auto window = open_real_window(std::move(options));
//   ASSERT_TRUE(window) << window.error();
//   window->click("button", "Voice Lab");
//   EXPECT_TRUE(window->wait_for("document.querySelector('[data-active]')?.ariaLabel === 'Voice Lab'"));
//   EXPECT_EQ(window->calls_named("record_startup_milestone").size(), 4u);
//   window->screenshot("after-click");                      // <output folder>/after-click.png
//
// Main thread (GTK's); the test process starts GTK once with start_gtk_on_test_display.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/context/window_schemes.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/application/application_builder.h"
#include "app/shell/window_lifecycle/main_window_events.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "platform/shell.h"

namespace kivo::app::testing {

struct RecordedCall {
  std::string name;
  base::json::Value args;
  std::chrono::steady_clock::time_point at;
};

struct RealWindowOptions {
  std::filesystem::path root;  // folders of this window: app data, state, web view profile
  context::FrontEndSettings settings = context::front_end_settings_of_build();
  // Local storage of the page's origin before the first load's scripts run (not after a reload).
  std::map<std::string, std::string> local_storage;
  // A request URI of the application scheme this returns true for is refused (a failed load).
  std::function<bool(std::string_view uri)> refuse;
  // Where screenshots go; empty: KIVO_TEST_OUTPUT_DIR, else "output" under the root.
  std::filesystem::path output_dir;
  // Calls the test answers itself with this value (still recorded), for bindings that would end or
  // relaunch the test process (restart_in_safe_mode, finish_window_close).
  std::map<std::string, base::json::Value> answered_here;
  // The window lifecycle of a manual launch with the main window's event handling, as the
  // program's setup registers them (a close may be held for the start-up prompt).
  bool window_lifecycle = true;
  // Called on the builder after the program's own states: a test manages the services its commands
  // take in place of the live ones (workers, hosts).
  std::function<void(platform::shell::AppBuilder&)> manage;
  // The window's clock; none: process_clock(), which stands still until the test advances it, so
  // the audio loop never reads a frame. A test whose audio must run in real time (capture, Hear
  // Yourself, the live voice) passes the real clock.
  const base::Clock* clock = nullptr;
};

class RealWindow {
 public:
  std::shared_ptr<context::ApplicationContext> context;
  std::unique_ptr<platform::shell::App> app;
  platform::webview::Window* window = nullptr;
  std::shared_ptr<std::vector<RecordedCall>> calls = std::make_shared<std::vector<RecordedCall>>();
  std::shared_ptr<int> loads = std::make_shared<int>(0);
  std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
  std::filesystem::path output_dir;
  std::chrono::steady_clock::time_point opened_at;

  // The awaited value of `body` (an async function body) as JSON text; failing is a test failure.
  std::string script(std::string body) {
    auto result = context::testing::run_script(*window, std::move(body));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or("");
  }

  // Pumps until the page expression `condition` is true.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto result = context::testing::run_script(*window, fmt::format("return !!({});", condition), limit);
      if (result && *result == "true") return true;
      context::testing::pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
  }

  bool wait_for_call(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return context::testing::pump_until([&] { return !calls_named(name).empty(); }, limit);
  }

  std::vector<RecordedCall> calls_named(std::string_view name) const {
    std::vector<RecordedCall> found;
    for (const auto& call : *calls) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }

  // The centre of the first visible element of `role` whose accessible name is `name`, in screen
  // pixels, once scrolled into view where it lies outside its scrolling panel; none when there is
  // no such element.
  std::optional<std::pair<int, int>> centre_of(std::string_view role, std::string_view name) {
    const std::string found = script(fmt::format(R"(
      const role = {}, name = {};
      const implicit = {{button: "button", link: "a[href]", radio: "input[type=radio]", checkbox: "input[type=checkbox]",
                        textbox: "input:not([type]),input[type=text],textarea", switch: "", dialog: "dialog"}};
      const selector = `[role="${{role}}"]` + (implicit[role] ? "," + implicit[role] : "");
      const accessibleName = (el) => (el.getAttribute("aria-label") ||
        (el.getAttribute("aria-labelledby") || "").split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim() ||
        (el.labels && el.labels[0]?.textContent) || el.textContent || el.getAttribute("title") || "").trim();
      for (const el of document.querySelectorAll(selector)) {{
        if (el.closest("[inert]") || accessibleName(el) !== name) continue;
        // Below the fold in a scrolling panel, as a user would, scroll to it first.
        el.scrollIntoView({{block: "nearest", inline: "nearest"}});
        let box = el.getBoundingClientRect();
        // A visually hidden control is pressed through its label.
        if ((box.width === 0 || box.height === 0) && el.labels && el.labels[0]) box = el.labels[0].getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      }}
      return null;)",
                                                 base::json::quote(role), base::json::quote(name)));
    auto parsed = base::json::parse(found);
    if (!parsed || !parsed->is_array() || parsed->size() != 2) return std::nullopt;
    const auto origin = view_origin();
    return std::pair{origin.first + (*parsed)[0].get<int>(), origin.second + (*parsed)[1].get<int>()};
  }

  // Moves the pointer to the element's centre and clicks the primary button.
  bool click(std::string_view role, std::string_view name) {
    const auto at = centre_of(role, name);
    if (!at) {
      ADD_FAILURE() << "no visible " << role << " named \"" << name << "\"";
      return false;
    }
    // A tooltip left by the last hover may cover the target: leave the window first.
    xdotool("mousemove --sync 0 0");
    return xdotool(fmt::format("mousemove --sync {} {} click 1", at->first, at->second));
  }

  // Clicks a select at (x, y) on the screen and waits until its menu shows, up to five seconds;
  // whether it showed. The menu is a window of this program's own that maps after a round trip to
  // the page: keys sent before it shows move the closed list's choice, and the menu then takes the
  // choice it opened on, so a user's keys wait for the menu.
  bool open_menu_at(int x, int y) {
    const auto before = shown_windows();
    xdotool("mousemove --sync 0 0");
    if (!xdotool(fmt::format("mousemove --sync {} {} click 1", x, y))) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shown_windows() <= before) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // How many windows of this program the display shows.
  static std::ptrdiff_t shown_windows() {
    std::string listed;
    if (std::FILE* out = ::popen(fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null", ::getpid()).c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, out) != nullptr) listed += line;
      ::pclose(out);
    }
    return std::ranges::count(listed, '\n');
  }

  // Key names as xdotool knows them ("Escape", "alt+F4", "Tab").
  bool key(std::string_view keys) { return xdotool(fmt::format("key --clearmodifiers {}", keys)); }
  bool type(std::string_view text) {
    return xdotool(fmt::format("type --clearmodifiers -- {}", shell_quoted(text)));
  }

  // Reloads the page and waits for the load to finish.
  bool reload() {
    const int before = *loads;
    window->evaluate("window.location.reload();");
    return context::testing::pump_until([&] { return *loads > before; });
  }

  // The window's client area as a PNG under the output folder; the path written.
  std::filesystem::path screenshot(std::string_view name) {
    // Two of the page's frames, then time for the view to present them.
    (void)context::testing::run_script(
        *window, "await new Promise(requestAnimationFrame); await new Promise(requestAnimationFrame); return 1;");
    pump_for(std::chrono::milliseconds(400));
    const auto facts = window->facts();
    const auto path = output_dir / fmt::format("{}.png", name);
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = gdk_window_get_scale_factor(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, facts.inner_x * scale, facts.inner_y * scale,
                                                 facts.inner_size.width * scale, facts.inner_size.height * scale);
    std::filesystem::create_directories(output_dir);
    GError* error = nullptr;
    if (shot == nullptr || !gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
      ADD_FAILURE() << "no screenshot " << path << (error ? std::string(": ") + error->message : "");
      if (error) g_error_free(error);
    }
    if (shot) g_object_unref(shot);
    return path;
  }

  void pump_for(std::chrono::milliseconds time) {
    context::testing::pump_until([] { return false; }, time);
  }

 private:
  // Where the page's viewport starts on the screen: the client area's origin.
  std::pair<int, int> view_origin() const {
    const auto facts = window->facts();
    return {facts.inner_x, facts.inner_y};
  }

  static std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  bool xdotool(const std::string& arguments) {
    // xdotool returns once X has the events; the page sees them when the loop runs.
    const int status = std::system(fmt::format("xdotool {} >/dev/null 2>&1", arguments).c_str());
    pump_for(std::chrono::milliseconds(150));
    if (status != 0) ADD_FAILURE() << "xdotool " << arguments << " failed";
    return status == 0;
  }
};

// The file chooser this process shows, or null.
inline GtkWidget* file_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// The dialog's location field while it shows, or null.
inline GtkEntry* location_field(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return gtk_widget_get_mapped(widget) ? GTK_ENTRY(widget) : nullptr;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkEntry* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* found = static_cast<GtkEntry**>(data);
        if (*found == nullptr) *found = location_field(child);
      },
      &found);
  return found;
}

// The folder named by KIVO_TEST_OUTPUT_DIR, else `fallback`.
inline std::filesystem::path test_output_dir(const std::filesystem::path& fallback) {
  if (const char* xml = std::getenv("KIVO_TEST_OUTPUT_DIR"); xml != nullptr && *xml != '\0') return xml;
  return fallback;
}

// Builds the application over folders under `options.root` and opens its "main" window; returns
// once the first page load has finished.
inline std::expected<std::unique_ptr<RealWindow>, std::string> open_real_window(RealWindowOptions options) {
  namespace shell = platform::shell;
  auto runtime = base::AsyncRuntime::start({});
  if (!runtime) return std::unexpected(runtime.error().text());
  auto driven = std::make_unique<RealWindow>();
  driven->context = std::make_shared<context::ApplicationContext>(
      context::build_application_context_for(std::move(options.settings)));
  driven->output_dir = options.output_dir.empty() ? test_output_dir(options.root / "output") : options.output_dir;

  shell::AppBuilder builder;
  manage_application(builder, driven->context, paths_under(options.root),
                     options.clock ? *options.clock : process_clock(), process_account_session(),
                     std::shared_ptr<base::AsyncRuntime>(std::move(*runtime)),
                     [calls = driven->calls, answered = std::move(options.answered_here)](
                         shell::CommandHandler dispatcher) {
                       return [calls, answered, dispatcher = std::move(dispatcher)](shell::Invocation&& call) {
                         calls->push_back({call.name, call.payload, std::chrono::steady_clock::now()});
                         if (const auto found = answered.find(call.name); found != answered.end()) {
                           call.reply.resolve(found->second);
                           return true;
                         }
                         return dispatcher(std::move(call));
                       };
                     });
  if (options.manage) options.manage(builder);
  if (options.window_lifecycle) {
    builder.manage(std::make_shared<WindowLifecycle>(WindowBehaviorConfig{}, LaunchTrigger::kManual));
    builder.on_window_event([](shell::App& app, const shell::WindowEvent& event) { handle_main_window_event(app, event); });
  }
  builder.on_page_load([loads = driven->loads](shell::App&, const shell::PageLoad& load) {
    if (load.phase == shell::PageLoadPhase::kFinished) ++*loads;
  });
  auto app = std::move(builder).build();
  if (!app) return std::unexpected(app.error().text());
  driven->app = std::move(*app);

  auto window_options = context::window_options(*driven->context, "main", options.root / "app-data",
                                                options.root / "webview", false);
  if (!window_options) return std::unexpected(window_options.error().text());
  const std::string start_script = local_storage_seed_script(options.local_storage);
  platform::webview::PageBridge bridge;
  bridge.script = context::front_end_settings_script(driven->context->front_end) + start_script;
  window_options->bridge = std::move(bridge);
  if (options.refuse) {
    for (auto& scheme : window_options->schemes) {
      if (scheme.name != context::kAppScheme) continue;
      scheme.handler = [refuse = options.refuse, inner = std::move(scheme.handler)](std::string_view uri)
          -> base::Result<platform::webview::SchemeResponse> {
        if (refuse(uri)) return base::fail(fmt::format("refused by the test: {}", uri));
        return inner(uri);
      };
    }
  }
  platform::webview::WindowEvents events;
  events.destroyed = [destroyed = driven->destroyed] { *destroyed = true; };
  auto window = driven->app->open_window(std::move(*window_options), std::move(events), std::string(context::kAppOrigin));
  if (!window) return std::unexpected(window.error().text());
  driven->window = *window;
  driven->opened_at = std::chrono::steady_clock::now();
  driven->window->show();
  if (!context::testing::pump_until([&] { return *driven->loads > 0; })) {
    return std::unexpected("the page did not load");
  }
  return driven;
}

}  // namespace kivo::app::testing
