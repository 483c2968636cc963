// The application settings and the rating prompt in the real window on the test display, driven by
// clicks and keys as a user would: choosing "Deutsch" in Appearance relabels the tray's menu as a
// StatusNotifier host reads it over DBusMenu (a private session bus with the tray end-to-end test's
// stand-in watcher), and a due rating prompt sends four stars to a local feedback service.
#include <glib.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/window_lifecycle/first_window.h"
#include "app/shell/window_lifecycle/tray_menu.h"
#include "app/tests/real_window_driver.h"
#include "app/tests/session_bus_support.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/tray.h"

namespace kivo::app::settings_window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using context::testing::pump_until;

using testing::BusProcess;
using testing::gdbus_call;

// The labels of a tray item's menu as DBusMenu serves them to the host, in order; `item` is the
// watcher's record "<bus name> <path>".
std::vector<std::string> tray_menu_labels(const std::string& item) {
  const auto blank = item.find(' ');
  const std::string bus_name = item.substr(0, blank);
  const std::string property = gdbus_call(bus_name, item.substr(blank + 1), "org.freedesktop.DBus.Properties.Get",
                                          {"org.kde.StatusNotifierItem", "Menu"});
  const auto quote = property.find('\'');
  const std::string menu_path = property.substr(quote + 1, property.find('\'', quote + 1) - quote - 1);
  const std::string layout = gdbus_call(bus_name, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"});
  // Each item under the root reads "<(id, {'label': <'text'>}, [])>"; a separator has no label.
  std::vector<std::string> labels;
  for (std::size_t at = layout.find("<("); at != std::string::npos; at = layout.find("<(", at + 2)) {
    const std::string entry = layout.substr(at, layout.find(")>", at) - at);
    const auto label = entry.find("'label': <'");
    if (label == std::string::npos) continue;
    const auto start = label + 11;
    labels.push_back(entry.substr(start, entry.find('\'', start) - start));
  }
  return labels;
}


// A local stand-in for the crash-report service's feedback channel on 127.0.0.1: answers the
// page's preflight (the channel's key travels in its own header) and appends every posted body to
// a file, one per line. Ends with the test.
class LocalFeedbackService {
 public:
  explicit LocalFeedbackService(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    const std::string script = R"PY(
import http.server, sys, pathlib
folder = pathlib.Path(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Kivo-Crash-Key")
    def do_OPTIONS(self):
        self.send_response(204); self.cors(); self.end_headers()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        key = (self.headers.get("X-Kivo-Crash-Key") or "").encode()
        with open(folder / "received", "ab") as out: out.write(self.path.encode() + b" " + key + b" " + body + b"\n")
        self.send_response(200); self.cors(); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
(folder / "port.tmp").write_text(str(server.server_port)); (folder / "port.tmp").rename(folder / "port")
server.serve_forever()
)PY";
    const std::string path = (folder / "service.py").string();
    std::ofstream(path) << script;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LocalFeedbackService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LocalFeedbackService(const LocalFeedbackService&) = delete;
  LocalFeedbackService& operator=(const LocalFeedbackService&) = delete;

  // "http://127.0.0.1:<port>", once the service listens.
  std::string origin() {
    pump_until([&] { return fs::exists(folder_ / "port"); }, 10s);
    std::ifstream in(folder_ / "port");
    int port = 0;
    in >> port;
    return fmt::format("http://127.0.0.1:{}", port);
  }
  // One line per POST: "<path> <key> <body>".
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "received");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-settings-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    items_file_ = root_ / "tray-items";
    // The bus must be in place before GTK or the tray first reach the session bus; the
    // accessibility bridge would start a bus of its own on it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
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
    configure_startup_records({&clock_, root_ / "records"});
    begin_startup_state();
  }

  static void TearDownTestSuite() {
    watcher_.stop();
    bus_.stop();
    fs::remove_all(root_);
  }


  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }

  static std::vector<std::string> registered_items() {
    std::vector<std::string> items;
    std::ifstream in(items_file_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) items.push_back(line);
    }
    return items;
  }

  static testing::RealWindowOptions options_for(std::string_view name) {
    testing::RealWindowOptions options;
    options.root = root_ / name;
    options.output_dir = testing::test_output_dir(root_ / "output");
    options.local_storage = testing::returning_user_storage();
    options.local_storage["kivorvc-ui-sounds"] = "0";
    return options;
  }

  static bool main_screen_ready(testing::RealWindow& window) {
    return window.wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')");
  }

  static inline bool has_display_ = false;
  static inline bool has_host_ = false;
  static inline fs::path root_;
  static inline fs::path items_file_;
  static inline BusProcess bus_;
  static inline BusProcess watcher_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

// Chooses the option named `option` of the select labelled `label` inside `within`: a click opens
// its menu on the current choice, arrow keys move to the option and Return takes it. The select is
// marked first, since its label may change language with the choice.
bool choose(testing::RealWindow& window, std::string_view label, std::string_view option, std::string_view within) {
  const std::string found = window.script(fmt::format(
      "const s = [...document.querySelectorAll({})].find((el) => "
      "el.closest('label')?.querySelector('span')?.textContent.trim() === {});"
      "if (!s) return false; s.setAttribute('data-chosen-by-test', ''); return true;",
      base::json::quote(fmt::format("{} label.field select", within)), base::json::quote(label)));
  if (found != "true") {
    ADD_FAILURE() << "no select labelled " << label;
    return false;
  }
  const std::string select = "document.querySelector('[data-chosen-by-test]')";
  const std::string chosen = fmt::format("(({})?.selectedOptions[0]?.textContent === {})", select, base::json::quote(option));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (window.wait_for(chosen, 1s)) return true;
    const int steps = std::atoi(window
                                    .script(fmt::format("const s = {};"
                                                        "return [...s.options].findIndex((o) => o.textContent === {}) - s.selectedIndex;",
                                                        select, base::json::quote(option)))
                                    .c_str());
    const std::string box = window.script(fmt::format(
        "const b = ({}).getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
        select));
    auto centre = base::json::parse(box);
    if (!centre || !centre->is_array()) break;
    const auto facts = window.window->facts();
    (void)window.open_menu_at(facts.inner_x + (*centre)[0].get<int>(), facts.inner_y + (*centre)[1].get<int>());
    for (int i = 0; i < std::abs(steps); ++i) window.key(steps > 0 ? "Down" : "Up");
    window.key("Return");
    if (window.wait_for(chosen, 5s)) return true;
  }
  window.screenshot(fmt::format("choose-failed-{}", label));
  ADD_FAILURE() << label << " shows " << window.script(fmt::format("return ({})?.selectedOptions[0]?.textContent;", select));
  return false;
}

TEST_F(SettingsWindowTest, ChoosingDeutschInAppearanceRelabelsTheTrayMenu) {
  ASSERT_TRUE(has_host_) << "the stand-in StatusNotifierWatcher did not start";
  auto opened = testing::open_real_window(options_for("german-tray"));
  ASSERT_TRUE(opened) << opened.error();
  testing::RealWindow& window = **opened;
  // The program's own tray, with the labels a first start has.
  const std::size_t items_before = registered_items().size();
  auto built = first_window_seams(*window.app).build_tray(tray_menu_lines(std::nullopt));
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(pump_until([&] { return registered_items().size() > items_before; })) << "the tray item did not register";
  const std::string item = registered_items().back();
  EXPECT_EQ(tray_menu_labels(item), (std::vector<std::string>{"Open Kivo", "Settings", "Quit Kivo"}))
      << "the first start's menu";
  ASSERT_TRUE(main_screen_ready(window));

  ASSERT_TRUE(window.click("button", "Settings"));
  ASSERT_TRUE(window.wait_for("[...document.querySelectorAll('[role=tab]')].some((el) => el.textContent.trim() === 'Appearance')"));
  ASSERT_TRUE(window.click("tab", "Appearance"));
  ASSERT_TRUE(window.wait_for("!!document.querySelector('[data-testid=appearance-tab]')"));
  window.screenshot("appearance-english");
  ASSERT_TRUE(choose(window, "Display Language", "Deutsch (German)", "[data-testid=appearance-tab]"));
  ASSERT_TRUE(pump_until([&] {
    const auto calls = window.calls_named("set_tray_labels");
    return !calls.empty() && calls.back().args.at("open") == "Kivo öffnen";
  })) << "the page never sent the German labels";
  EXPECT_TRUE(pump_until([&] {
    const auto labels = tray_menu_labels(item);
    return !labels.empty() && labels.front() == "Kivo öffnen";
  }, 10s));
  EXPECT_EQ(tray_menu_labels(item), (std::vector<std::string>{"Kivo öffnen", "Einstellungen", "Kivo beenden"}));
  // The whole window speaks German at once: the settings' frame and tabs as well as this tab.
  EXPECT_TRUE(window.wait_for("document.querySelector('[data-testid=appearance-tab] label.field span')?.textContent === 'Anzeigesprache'"));
  EXPECT_TRUE(window.wait_for("document.querySelector('.settings-window h2')?.textContent === 'Einstellungen'"));
  EXPECT_EQ(window.script("return [...document.querySelectorAll('.settings-window [role=tab]')].map((el) => el.textContent.trim()).join(', ');"),
            "\"Audio, KI-Stimmen, Darstellung, Steuerung, System, Konto, Über\"");
  window.screenshot("appearance-german");
}

TEST_F(SettingsWindowTest, ADueRatingPromptSendsFourStarsToTheFeedbackChannel) {
  LocalFeedbackService service(root_ / "feedback-service");
  testing::RealWindowOptions options = options_for("rating");
  options.settings.crash_report_ingest = service.origin() + "/api/feedback/";
  options.settings.crash_report_key = "window-test-key";
  // Ten minutes of use already counted, never asked: the prompt is due at the next quiet moment.
  options.local_storage["kivo_app_review_v1"] =
      R"({"activeMs":600000,"promptCount":0,"nextPromptAt":0,"completed":false,"rating":null,"message":""})";
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  testing::RealWindow& window = **opened;
  ASSERT_TRUE(main_screen_ready(window));

  const bool shown = window.wait_for("!!document.querySelector('.review-dialog')", 30s);
  window.screenshot("rating-prompt");
  ASSERT_TRUE(shown) << "the rating prompt never opened";
  EXPECT_EQ(window.script("return document.querySelector('#review-title')?.textContent;"), "\"How’s Kivo working for you?\"");
  const Value counted = Value::parse(
      Value::parse(window.script("return localStorage.getItem('kivo_app_review_v1');")).get<std::string>());
  EXPECT_EQ(counted.at("promptCount"), 1);

  ASSERT_TRUE(window.click("radio", "4/5 — Good"));
  ASSERT_TRUE(window.wait_for("document.querySelector('[aria-label=\"4/5 — Good\"]')?.getAttribute('aria-checked') === 'true'"));
  EXPECT_EQ(window.script("return document.querySelectorAll('.review-dialog textarea').length;"), "0")
      << "a high rating asks for no text";
  window.screenshot("rating-four-stars");
  ASSERT_TRUE(window.click("button", "Send review"));
  ASSERT_TRUE(window.wait_for("document.querySelector('#review-title')?.textContent === 'Thank you!'"))
      << window.script("return document.querySelector('.review-dialog')?.textContent;");
  window.screenshot("rating-sent");

  const std::vector<std::string> received = service.received();
  ASSERT_EQ(received.size(), 1u);
  const auto first_blank = received[0].find(' ');
  const auto second_blank = received[0].find(' ', first_blank + 1);
  EXPECT_EQ(received[0].substr(0, first_blank), "/api/feedback/");
  EXPECT_EQ(received[0].substr(first_blank + 1, second_blank - first_blank - 1), "window-test-key");
  const Value feedback = Value::parse(received[0].substr(second_blank + 1));
  EXPECT_EQ(feedback.at("message"), "App rating: 4/5");
  EXPECT_EQ(feedback.at("type"), "user_feedback");
  EXPECT_EQ(feedback.at("source"), "app_review");
  EXPECT_EQ(feedback.at("tags").at("app_rating"), "4");
  EXPECT_EQ(feedback.at("tags").at("feedback_type"), "app_review");
  // Sent once: the record is completed and the prompt never comes back by itself.
  const Value record = Value::parse(
      Value::parse(window.script("return localStorage.getItem('kivo_app_review_v1');")).get<std::string>());
  EXPECT_EQ(record.at("completed"), true);
  EXPECT_EQ(record.at("rating"), 4);
}

}  // namespace kivo::app::settings_window_test
