// The window, tray and start-up commands from the real embedded page, with the window lifecycle,
// the tray and the close handling of the program, on the test display (openbox manages it): the
// tray's menu is read and clicked over DBusMenu with gdbus on a private session bus, where the
// tray end-to-end test's stand-in StatusNotifierWatcher records the registered items.
#include <glib.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/commands/command_table.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/window_lifecycle/first_window.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/main_window_events.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "app/tests/command_test_support.h"
#include "app/tests/session_bus_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo_test_paths.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace kivo::app::window_commands_page_test {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using context::testing::pump_until;

using testing::BusProcess;
using testing::run_tool;
using testing::ToolRun;
using testing::gdbus_call;


class WindowCommandsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-window-commands-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    items_file_ = root_ / "tray-items";
    // The bus must be in place before GTK or the tray first reach the session bus; the
    // accessibility bridge would start a bus of its own on it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The close handling reads the autostart entry of the process's config folder.
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    if (!testing::start_session_bus(bus_)) return;
    has_display_ = context::testing::start_gtk_on_test_display();
    if (!has_display_) return;
    const std::vector<std::string> watcher{"/usr/bin/python3", KIVO_TRAY_WATCHER_SCRIPT, "--watcher",
                                           items_file_.string()};
    std::vector<char*> argv;
    for (const auto& word : watcher) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &watcher_.pid,
                      nullptr) == FALSE) {
      return;
    }
    has_host_ = pump_until([] { return platform::tray::tray_host_available(); });
  }

  static void TearDownTestSuite() {
    watcher_.stop();
    bus_.stop();
    fs::remove_all(root_);
  }


  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    ASSERT_TRUE(has_host_) << "the stand-in StatusNotifierWatcher did not start";
    auto runtime = base::AsyncRuntime::start({});
    ASSERT_TRUE(runtime.has_value());
    shell::AppBuilder builder;
    install_page_bridge(builder, context_);
    builder.manage(std::make_shared<platform::Paths>(testing::paths_under(root_ / fmt::format("home-{}", counter_))));
    // The page arms or disarms the start-up prompt itself once it knows its launch; the calls are
    // counted so a test arms it only after the page has had its say.
    builder.invoke_handler([handler = commands::make_invoke_handler(application_commands(),
                                                                    std::shared_ptr<base::AsyncRuntime>(std::move(*runtime))),
                            arms = arm_calls_](shell::Invocation&& call) {
      if (call.name == "set_startup_prompt_armed") arms->fetch_add(1);
      return handler(std::move(call));
    });
    builder.on_window_event(
        [](shell::App& app, const shell::WindowEvent& event) { handle_main_window_event(app, event); });
    builder.on_page_load([this](shell::App&, const shell::PageLoad& load) {
      if (load.phase == shell::PageLoadPhase::kFinished) loaded_ = true;
    });
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);

    // The program's last set-up step, with the test's window folders.
    const std::size_t items_before = registered_items().size();
    FirstWindowSeams seams = first_window_seams(*app_);
    seams.launch_trigger = LaunchTrigger::kManual;
    seams.audio_deferred = false;
    seams.open_window = [this] {
      auto window = open_context_window(*app_, context_,
                                        {.label = "main", .app_data_dir = root_ / "app-data",
                                         .user_data_dir = root_ / fmt::format("webview-{}", counter_),
                                         .software_rendering = false});
      ASSERT_TRUE(window) << window.error().text();
      (*window)->show();
    };
    ++counter_;
    open_window_lifecycle_and_tray(*app_, seams);
    ASSERT_NE(find_window_lifecycle(*app_), nullptr);
    ASSERT_TRUE(find_window_lifecycle(*app_)->tray_available.load());
    ASSERT_TRUE(pump_until([this] { return loaded_; })) << "the page did not load";
    ASSERT_TRUE(pump_until([&] { return registered_items().size() > items_before; }))
        << "the tray item did not register";
    item_ = registered_items().back();
  }

  void TearDown() override { app_.reset(); }

  std::shared_ptr<std::atomic<int>> arm_calls_ = std::make_shared<std::atomic<int>>(0);

  // Presses Alt+F4 on the visible main window, as a user would. The window of the case before may
  // still be going away while xdotool walks the window tree, and a window that vanishes under it
  // ends that search with an X error, so the search is asked again until it answers.
  void press_alt_f4() {
    ToolRun found;
    ASSERT_TRUE(pump_until([&] {
      found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Kivo Daze$"});
      return found.status == 0;
    })) << "the main window is not visible";
    const std::string window_id = found.out.substr(0, found.out.find('\n'));
    run_tool({"xdotool", "windowactivate", "--sync", window_id, "key", "--clearmodifiers", "alt+F4"});
  }

  std::string script(std::string body) {
    auto result = context::testing::run_script(*get_main_window(*app_), std::move(body));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or("");
  }

  static std::vector<std::string> registered_items() {
    std::vector<std::string> items;
    std::ifstream in(items_file_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) items.push_back(line);
    }
    return items;
  }

  // The tray's menu as DBusMenu serves it: the path and each entry's id by label.
  struct Menu {
    std::string bus_name;
    std::string path;
    std::map<std::string, std::string> ids;
  };
  Menu read_menu() {
    Menu menu;
    const auto blank = item_.find(' ');
    menu.bus_name = item_.substr(0, blank);
    const std::string item_path = item_.substr(blank + 1);
    const std::string property = gdbus_call(menu.bus_name, item_path, "org.freedesktop.DBus.Properties.Get",
                                            {"org.kde.StatusNotifierItem", "Menu"});
    const auto quote = property.find('\'');
    menu.path = property.substr(quote + 1, property.find('\'', quote + 1) - quote - 1);
    const std::string layout =
        gdbus_call(menu.bus_name, menu.path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"});
    // Each child reads "<(id, {'label': <'text'>}, [])>".
    for (std::size_t at = layout.find("<("); at != std::string::npos; at = layout.find("<(", at + 2)) {
      const std::string id = layout.substr(at + 2, layout.find(',', at) - at - 2);
      const std::string end = layout.substr(at, layout.find(")>", at) - at);
      const auto label = end.find("'label': <'");
      if (label == std::string::npos) continue;
      const auto start = label + 11;
      menu.ids[end.substr(start, end.find('\'', start) - start)] = id;
    }
    return menu;
  }

  void click(const Menu& menu, const std::string& label) {
    ASSERT_TRUE(menu.ids.contains(label)) << label;
    gdbus_call(menu.bus_name, menu.path, "com.canonical.dbusmenu.Event",
               {menu.ids.at(label), "clicked", "<0>", "0"});
  }

  static inline bool has_display_ = false;
  static inline bool has_host_ = false;
  static inline fs::path root_;
  static inline fs::path items_file_;
  static inline BusProcess bus_;
  static inline BusProcess watcher_;
  static inline int counter_ = 0;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  bool loaded_ = false;
  std::string item_;
};

TEST_F(WindowCommandsPageTest, GermanTrayLabelsReachTheTrayMenu) {
  EXPECT_EQ(script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => { try { return await promise; } catch (e) { return "refused: " + e; } };
    return [
      await outcome(bridge.invoke("set_tray_labels", {open: "Kivo öffnen", settings: "Einstellungen", quit: ""})),
      await outcome(bridge.invoke("set_tray_labels", {open: " Kivo öffnen ", settings: "Einstellungen",
                                                      quit: "Kivo beenden"})),
    ];)"),
            R"(["refused: Tray labels must be 1 to 80 printable characters",null])");
  const Menu menu = read_menu();
  for (const char* label : {"Kivo öffnen", "Einstellungen", "Kivo beenden"}) {
    EXPECT_TRUE(menu.ids.contains(label)) << label;
  }
  EXPECT_FALSE(menu.ids.contains("Open Kivo"));

  // The tray's Settings item, in German now, leaves one request, which the page takes when the
  // event comes and opens Settings on its System tab; nothing is left to take after that.
  click(menu, "Einstellungen");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (script("return !!document.querySelector('[data-testid=system-tab]');") != "true" &&
         std::chrono::steady_clock::now() < deadline) {
    (void)pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(script("return !!document.querySelector('[data-testid=system-tab]');"), "true")
      << "the page did not open Settings for the tray's item";
  EXPECT_TRUE(pump_until([this] { return !find_window_lifecycle(*app_)->pending_settings_request.load(); }))
      << "the page left the tray's request untaken";
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("take_pending_window_request");)"), "null");
}

TEST_F(WindowCommandsPageTest, CloseToTheTrayHidesTheWindowAndTheProgramStays) {
  EXPECT_EQ(script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const status = await bridge.invoke("set_window_behavior", {setting: "close", value: "tray"});
    return [status.closeAction, status.trayAvailable, (await bridge.invoke("get_window_lifecycle_status")).closeAction];)"),
            R"(["tray",true,"tray"])");
  press_alt_f4();
  ASSERT_TRUE(pump_until([this] { return !get_main_window(*app_)->is_visible(); }))
      << "Alt+F4 did not hide the window";
  // Hidden, not closed: the window and its page still answer.
  EXPECT_EQ(script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_window_lifecycle_status")).closeAction;)"),
            R"("tray")");
  EXPECT_EQ(run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Kivo Daze$"}).status, 1);
}

TEST_F(WindowCommandsPageTest, ACloseHeldForThePromptGoesOnAfterFinishWindowClose) {
  ASSERT_TRUE(pump_until([&] { return arm_calls_->load() > 0; })) << "the page never set the prompt's arming";
  EXPECT_EQ(script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.prompts = [];
    const handler = bridge.transformCallback((e) => window.prompts.push(e.payload));
    await bridge.invoke("plugin:event|listen", {event: "startup-prompt-requested", target: {kind: "Any"}, handler});
    await bridge.invoke("set_window_behavior", {setting: "close", value: "tray"});
    return await bridge.invoke("set_startup_prompt_armed", {armed: true});)"),
            "null");
  WindowLifecycle& lifecycle = *find_window_lifecycle(*app_);
  press_alt_f4();
  ASSERT_TRUE(pump_until([&] { return lifecycle.close_prompt_handled.load(); })) << "the close was not held";
  EXPECT_TRUE(get_main_window(*app_)->is_visible()) << "the held close went on";
  EXPECT_EQ(script(R"(return window.prompts;)"), R"([{"trigger":"close"}])");

  EXPECT_EQ(script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    await bridge.invoke("resolve_startup_prompt", {outcome: "saved"});
    return [await bridge.invoke("finish_window_close"), (await bridge.invoke("get_window_lifecycle_status")).promptResolved];)"),
            R"([null,true])");
  ASSERT_TRUE(pump_until([this] { return !get_main_window(*app_)->is_visible(); }))
      << "the close did not go on to the tray";
}

}  // namespace kivo::app::window_commands_page_test
