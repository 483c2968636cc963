// The first run in the real window on the test display, driven by clicks and keys as a user would,
// against the private PulseAudio server of scripts/pulse-test-daemon: a fresh profile chooses the
// test microphone and headphones from the flow's lists, "Set up later" leaves the flow, and the
// next start goes straight to the window with the microphone kept; in the settings, About's usage
// analytics switch stores the opt-out natively and System's "Start in the system tray" writes the
// autostart entry. Real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/context/tests/window_harness.h"
#include "app/startup_recovery/startup_records.h"
#include "app/startup_recovery/startup_state.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "app/window_lifecycle/startup_registration.h"
#include "app/window_lifecycle/tray_labels.h"
#include "app/window_lifecycle/quit_sequence.h"
#include "app/voice_session/session_helpers.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"

namespace kivo::app::first_run_window_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;
using testing::kMicSink;
using testing::kMicSource;
using testing::kHeadphones;
using testing::kHeadphonesMonitor;

// The screen position of the centre of the first visible element matching `selector`.
std::optional<std::pair<int, int>> centre_of_selector(testing::RealWindow& window, std::string_view selector) {
  const std::string found = window.script(fmt::format(R"(
    for (const el of document.querySelectorAll({})) {{
      if (el.closest("[inert]")) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    }}
    return null;)",
                                                      base::json::quote(selector)));
  auto parsed = base::json::parse(found);
  if (!parsed || !parsed->is_array() || parsed->size() != 2) return std::nullopt;
  const auto facts = window.window->facts();
  return std::pair{facts.inner_x + (*parsed)[0].get<int>(), facts.inner_y + (*parsed)[1].get<int>()};
}

bool xdotool(testing::RealWindow& window, const std::string& arguments) {
  const int status = std::system(fmt::format("xdotool {} >/dev/null 2>&1", arguments).c_str());
  window.pump_for(150ms);
  return status == 0;
}

bool click_selector(testing::RealWindow& window, std::string_view selector) {
  const auto at = centre_of_selector(window, selector);
  if (!at) {
    ADD_FAILURE() << "nothing visible matches " << selector;
    return false;
  }
  xdotool(window, "mousemove --sync 0 0");
  return xdotool(window, fmt::format("mousemove --sync {} {} click 1", at->first, at->second));
}

// Chooses the option named `option` of the select labelled `label` inside `within`: a click opens
// its menu on the current choice, arrow keys move to the option and Return takes it (one change).
bool choose(testing::RealWindow& window, std::string_view label, std::string_view option,
            std::string_view within = "[data-testid=first-run-flow]") {
  const std::string selects = fmt::format("{} label.field select", within);
  const std::string select = fmt::format(
      "[...document.querySelectorAll({})].find((el) => "
      "el.closest('label')?.querySelector('span')?.textContent.trim() === {})",
      base::json::quote(selects), base::json::quote(label));
  const std::string chosen = fmt::format("(({})?.selectedOptions[0]?.textContent === {})", select, base::json::quote(option));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!window.wait_for(fmt::format("[...(({}) ?.options ?? [])].some((o) => o.textContent === {})", select,
                                     base::json::quote(option)))) {
      ADD_FAILURE() << "the " << label << " list never offered " << option << ": "
                    << window.script(fmt::format("return [...(({})?.options ?? [])].map((o) => o.textContent).join(' | ');", select));
      return false;
    }
    const std::string moves = window.script(fmt::format(
        "const s = {}; const want = [...s.options].findIndex((o) => o.textContent === {}); return want - s.selectedIndex;",
        select, base::json::quote(option)));
    const int steps = std::atoi(moves.c_str());
    if (steps == 0) return true;
    const std::string index = window.script(fmt::format(
        "return [...document.querySelectorAll({})].indexOf({});", base::json::quote(selects), select));
    const std::string box = window.script(fmt::format(
        "const b = document.querySelectorAll({})[{}].getBoundingClientRect();"
        "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
        base::json::quote(selects), index));
    auto centre = base::json::parse(box);
    if (!centre || !centre->is_array()) return false;
    const auto facts = window.window->facts();
    xdotool(window, "mousemove --sync 0 0");
    xdotool(window, fmt::format("mousemove --sync {} {} click 1", facts.inner_x + (*centre)[0].get<int>(),
                                facts.inner_y + (*centre)[1].get<int>()));
    for (int i = 0; i < std::abs(steps); ++i) window.key(steps > 0 ? "Down" : "Up");
    window.key("Return");
    if (window.wait_for(chosen, 5s)) return true;
  }
  if (window.wait_for(chosen, 1s)) return true;
  window.screenshot(fmt::format("choose-failed-{}", label));
  ADD_FAILURE() << label << " shows " << window.script(fmt::format("return ({})?.selectedOptions[0]?.textContent;", select))
                << ", focus on " << window.script("return document.activeElement?.outerHTML.slice(0, 120);");
  return false;
}

class FirstRunWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-first-run-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    configure_startup_records({&base::real_clock(), root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kHeadphonesMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
  }

  static fs::path output_dir() {
    if (const char* dir = std::getenv("KIVO_TEST_OUTPUT_DIR"); dir != nullptr && *dir != '\0') return dir;
    return fs::temp_directory_path() / "kivo-first-run-window-output";
  }

  // The window over `folder`; the page's interface cues stay off so the headphones carry only the
  // microphone.
  static std::unique_ptr<testing::RealWindow> open(const fs::path& folder) {
    testing::RealWindowOptions options;
    options.root = folder;
    options.output_dir = output_dir();
    options.local_storage = {{"kivorvc-ui-sounds", "0"}};
    auto opened = testing::open_real_window(std::move(options));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  static void close(std::unique_ptr<testing::RealWindow>& window) {
    if (!window) return;
    run_quit_audio_cleanup(*window->app);
    window.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  std::unique_ptr<pa::AudioHost> pulse_;
};

TEST_F(FirstRunWindowTest, AFreshProfileChoosesItsDevicesByClicksAndARestartAfterSetUpLaterSkipsTheFlow) {
  const fs::path folder = root_ / "fresh";
  auto window = open(folder);
  ASSERT_TRUE(window);
  const std::string flow = "document.querySelector('[data-testid=first-run-flow]')";
  ASSERT_TRUE(window->wait_for(flow + " && document.querySelector('.app-frame[inert]')"));
  window->screenshot("first-run-opened");

  // Each choice is one route change that the native side carries out.
  ASSERT_TRUE(choose(*window, "Your microphone", kMicSource));
  ASSERT_TRUE(choose(*window, "Hear yourself through", kHeadphones));
  window->screenshot("first-run-devices-chosen");
  const auto rebuilt = window->calls_named("rebuild_audio_route");
  ASSERT_FALSE(rebuilt.empty());
  EXPECT_EQ(rebuilt.back().args["inputDevice"].get<std::string>(), kMicSource);
  EXPECT_EQ(window->script("return document.querySelectorAll('[data-testid=first-run-flow] [role=alert]').length;"), "0")
      << window->script("return document.querySelector('[data-testid=first-run-flow]')?.innerText;");
  EXPECT_EQ(window->script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_settings")).inputDevice;)"),
            fmt::format("\"{}\"", kMicSource));
  EXPECT_EQ(window->script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_monitor_route_status")).configuredDevice;)"),
            fmt::format("\"{}\"", kHeadphones));

  ASSERT_TRUE(window->click("button", "Set up later"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[data-testid=first-run-flow]') && !document.querySelector('.app-frame[inert]')"));
  EXPECT_EQ(window->script("return localStorage.getItem('kivo_onboarding_deferred_v2');"), "\"true\"");
  window->screenshot("first-run-set-up-later");
  close(window);

  // The next start goes straight to the window, with the microphone kept.
  window = open(folder);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.sidebar') && !document.querySelector('.app-frame[inert]')"));
  EXPECT_TRUE(window->wait_for_call("start_audio_passthrough"));
  EXPECT_EQ(window->script("return !!document.querySelector('[data-testid=first-run-flow]');"), "false");
  EXPECT_EQ(window->script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_settings")).inputDevice;)"),
            fmt::format("\"{}\"", kMicSource));
  window->screenshot("first-run-restarted");
  close(window);
}

// About: the usage analytics switch stores the opt-out where the native side reads it (the tray and
// the crash reporter read it before any page runs).
TEST_F(FirstRunWindowTest, DisablingUsageAnalyticsStoresTheOptOutNatively) {
  testing::RealWindowOptions options;
  options.root = root_ / "about";
  options.output_dir = output_dir();
  options.local_storage = testing::returning_user_storage();
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<testing::RealWindow> window = std::move(*opened);
  ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')"));
  EXPECT_NE(read_telemetry_opt_out(), std::optional<bool>(true));

  ASSERT_TRUE(window->click("button", "Settings"));
  ASSERT_TRUE(window->wait_for(
      "[...document.querySelectorAll('[role=tab]')].some((el) => el.textContent.trim() === 'About' && "
      "el.getBoundingClientRect().width > 0 && !el.closest('[inert]'))"));
  ASSERT_TRUE(window->click("tab", "About"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=about-tab] .switch-row')"));
  ASSERT_TRUE(click_selector(*window, "[data-testid=about-tab] .switch-row"));
  EXPECT_TRUE(window->wait_for("document.querySelector('[data-testid=about-tab] input[role=switch]')?.checked === true"));
  window->screenshot("about-analytics-disabled");
  ASSERT_TRUE(window->wait_for_call("sync_native_preferences"));
  EXPECT_TRUE(window->calls_named("sync_native_preferences").back().args["telemetryOptedOut"].get<bool>());
  EXPECT_TRUE(pump_until([] { return read_telemetry_opt_out() == std::optional<bool>(true); }, 20s));
  close(window);
}

// System: "Start in the system tray" writes the desktop's autostart entry for this program.
TEST_F(FirstRunWindowTest, StartingInTheSystemTrayWritesTheAutostartEntry) {
  const fs::path folder = root_ / "system";
  const auto place = startup_entry_place(testing::paths_under(folder));
  ASSERT_TRUE(place.autostart_dir);
  const fs::path entry = *place.autostart_dir / startup_value_name();
  testing::RealWindowOptions options;
  options.root = folder;
  options.output_dir = output_dir();
  options.local_storage = testing::returning_user_storage();
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<testing::RealWindow> window = std::move(*opened);
  ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')"));
  EXPECT_FALSE(fs::exists(entry));

  ASSERT_TRUE(window->click("button", "Settings"));
  ASSERT_TRUE(window->wait_for(
      "[...document.querySelectorAll('[role=tab]')].some((el) => el.textContent.trim() === 'System' && "
      "el.getBoundingClientRect().width > 0 && !el.closest('[inert]'))"));
  ASSERT_TRUE(window->click("tab", "System"));
  ASSERT_TRUE(choose(*window, "When I sign in to my desktop", "Start in the system tray", "[data-testid=system-tab]"));
  ASSERT_TRUE(window->wait_for_call("set_startup_mode"));
  EXPECT_EQ(window->calls_named("set_startup_mode").back().args["mode"].get<std::string>(), "tray");
  EXPECT_TRUE(pump_until([&] { return fs::exists(entry); }, 20s)) << entry;
  window->screenshot("system-start-in-tray");
  const std::string text = base::read_file_capped(entry, 1 << 16).value_or("");
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  EXPECT_NE(text.find("--autostart"), std::string::npos) << text;
  close(window);
}

}  // namespace kivo::app::first_run_window_test
