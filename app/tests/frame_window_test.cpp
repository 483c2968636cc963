// The window's frame as a returning user sees it, driven through the window system: the sidebar's
// icons and footer, a frame that fits the window on every section from the smallest window size
// up, Help's safe-mode block in and out of safe mode, a voice screen and voice library that
// stay quiet while nobody touches them (no periodic calls beyond the status poll, no change on
// the page and no animation without end, which under software rendering keep cores busy), the
// voice bar's meter following a tone on the test microphone whatever the voice, a chosen
// language that marks the page and draws its script with real glyphs, and every screen in each
// language showing no English but names.
// Screenshots stay in the build tree's output folder.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "kivo-audio/device_selection.h"
#include "kivo-base/clock.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "support/signal_io.h"

namespace kivo::app::frame_window_test {

namespace fs = std::filesystem;
using testing::RealWindow;
using testing::RealWindowOptions;

const base::json::Value kNormalStart = {{"safeMode", false},         {"safeModeReason", nullptr},
                                        {"safeModeEntryPath", nullptr}, {"previousLaunchSafeMode", false},
                                        {"consecutiveFailedStarts", 0}, {"rendererReloads", 0}};

class FrameWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-frame-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    // The window's executable lies under the temporary root: the factory effects come from the
    // build's resource folder.
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
    configure_startup_records({&clock_, root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    folder_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A returning user's window whose page is ready for clicks.
  std::unique_ptr<RealWindow> open(RealWindowOptions options = {}) {
    options.local_storage.merge(testing::returning_user_storage());
    options.root = folder_;
    options.output_dir = testing::test_output_dir(fs::temp_directory_path() / "kivo-frame-window-output");
    auto window = testing::open_real_window(std::move(options));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    auto& opened = *window;
    const bool ready = context::testing::pump_until([&] {
      for (const auto& call : opened->calls_named("record_startup_milestone")) {
        if (call.args.value("milestone", std::string()) == "ui_ready") return true;
      }
      return false;
    });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(opened->wait_for("!document.querySelector('.app-frame[inert]') && !document.querySelector('.splash-screen')"));
    return std::move(opened);
  }

  // Clicks the centre of the first element `selector` matches, through the window system.
  static bool click_on(RealWindow& window, std::string_view selector) {
    const auto box = base::json::parse(window.script(fmt::format(
        "const box = document.querySelector({})?.getBoundingClientRect();"
        "return box ? [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)] : null;",
        base::json::quote(selector))));
    if (!box || !box->is_array() || box->size() != 2) {
      ADD_FAILURE() << "nothing matches " << selector;
      return false;
    }
    const auto facts = window.window->facts();
    const int status = std::system(fmt::format("xdotool mousemove --sync {} {} click 1 >/dev/null 2>&1",
                                               facts.inner_x + (*box)[0].get<int>(), facts.inner_y + (*box)[1].get<int>())
                                       .c_str());
    window.pump_for(std::chrono::milliseconds(150));
    return status == 0;
  }

  // Sets the window's client area through the window manager and waits for the page to see it.
  static bool resize(RealWindow& window, int width, int height) {
    const auto command = fmt::format("xdotool search --onlyvisible --name '^Kivo Daze$' windowsize --sync {} {} >/dev/null 2>&1",
                                     width, height);
    if (std::system(command.c_str()) != 0) return false;
    return window.wait_for(fmt::format("window.innerWidth === {} && window.innerHeight === {}", width, height));
  }

  // The frame's boxes that are wider inside than on screen, with both widths; empty when it fits.
  static std::string overflowing(RealWindow& window) {
    return window.script(
        "await new Promise(requestAnimationFrame);"
        "const boxes = [document.documentElement, document.body, ...document.querySelectorAll("
        "'.app-root, .app-frame, .sidebar, .app-main, .status-bar, .desktop-layout')];"
        "return boxes.filter((el) => el.scrollWidth > el.clientWidth)"
        ".map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${el.scrollWidth}>${el.clientWidth}`).join(', ');");
  }

  // From now on, each change to the page's document as "type attribute element.classes", a
  // child list's change with the nodes it added (+) and removed (-).
  static void record_changes(RealWindow& window) {
    window.script(R"(
      window.__pageChanges = [];
      const named = (node) => node?.nodeType === 1 ? `${node.tagName.toLowerCase()}.${[...node.classList].join(".")}` : node?.nodeName;
      new MutationObserver((records) => {
        for (const record of records) {
          const at = record.target.nodeType === 1 ? record.target : record.target.parentElement;
          const nodes = [...[...record.addedNodes].map((node) => "+" + named(node)), ...[...record.removedNodes].map((node) => "-" + named(node))];
          window.__pageChanges.push(`${record.type} ${record.attributeName ?? nodes.join(" ")} ${named(at)}`);
        }
      }).observe(document, {subtree: true, attributes: true, childList: true, characterData: true});
      return 1;)");
  }
  // The changes recorded, each kind once with its count; empty when none.
  static std::string changes(RealWindow& window) {
    return window.script(R"(
      const counts = new Map();
      for (const change of window.__pageChanges) counts.set(change, (counts.get(change) ?? 0) + 1);
      return [...counts].map(([change, count]) => `${change} x${count}`).join(", ");)");
  }
  // The page's running animations and transitions, `endless` only those that never end.
  static std::string animations(RealWindow& window, bool endless) {
    return window.script(fmt::format(R"(
      return document.getAnimations()
        .filter((a) => !{} || a.effect?.getComputedTiming().iterations === Infinity)
        .map((a) => `${{a.animationName ?? a.transitionProperty}} .${{[...(a.effect?.target?.classList ?? [])].join(".")}}`)
        .join(", ");)",
                                         endless ? "true" : "false"));
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  fs::path folder_;
};

TEST_F(FrameWindowTest, SidebarShowsAnIconPerButtonWithTheAccountButtonFirst) {
  auto window = open();
  ASSERT_TRUE(window);
  // Once the window shows, the page asks whether the program is ready for live voice use.
  EXPECT_TRUE(window->wait_for_call("check_app_readiness"));
  // And takes a settings request the tray may have left before the page listened.
  EXPECT_TRUE(window->wait_for_call("take_pending_window_request"));
  // Every section and footer button draws an SVG and keeps its label as its accessible name.
  EXPECT_EQ(window->script("return [...document.querySelectorAll('.sidebar-item')]"
                           ".map((b) => [b.getAttribute('aria-label'), b.querySelectorAll('svg').length, "
                           "Math.round(b.querySelector('svg')?.getBoundingClientRect().width ?? 0)]);"),
            R"([["Voice Conversion",1,20],["Voice Lab",1,20],["Soundboard",1,20],["Studio",1,20],["Text to Speech",1,20]])");
  EXPECT_EQ(window->script("return [...document.querySelectorAll('.sidebar-footer button')]"
                           ".map((b) => [b.getAttribute('aria-label'), b.querySelectorAll('svg').length]);"),
            R"([["Sign In",1],["Switch to light theme",1],["Settings",1],["Help",1]])");
  // The dark theme offers the light one with a sun.
  EXPECT_EQ(window->script("return document.querySelector('[data-tour=nav-theme] svg').dataset.icon;"), "\"sun\"");
  window->screenshot("frame-sidebar-icons");
  ASSERT_TRUE(window->click("button", "Sign In"));
  EXPECT_TRUE(window->wait_for("document.querySelector('.settings-tabs [aria-selected=true]')?.textContent.trim() === 'Account'"));
  window->screenshot("frame-account-button-opens-account");
}

TEST_F(FrameWindowTest, NoSectionIsWiderThanTheWindowFromTheSmallestSizeUp) {
  auto window = open();
  ASSERT_TRUE(window);
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{760, 600}, Size{1400, 900}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    ASSERT_TRUE(resize(*window, size.width, size.height));
    for (const std::string_view section : {"Voice Conversion", "Voice Lab", "Soundboard", "Studio", "Text to Speech"}) {
      SCOPED_TRACE(section);
      ASSERT_TRUE(window->click("button", section));
      ASSERT_TRUE(window->wait_for(fmt::format(
          "document.querySelector('.sidebar-item[data-active]')?.getAttribute('aria-label') === {}", base::json::quote(section))));
      window->pump_for(std::chrono::milliseconds(700));
      EXPECT_EQ(overflowing(*window), "\"\"");
      window->screenshot(fmt::format("frame-{}x{}-{}", size.width, size.height, section));
    }
    ASSERT_TRUE(window->click("button", "Voice Conversion"));
    // Devices of a real machine carry long names; the status bar shortens them instead of
    // widening the frame.
    window->script("for (const value of document.querySelectorAll('.status-bar .status-value'))"
                   " value.textContent = 'Family 17h/19h HD Audio Controller Analog Stereo (Built-in)'; return 1;");
    EXPECT_EQ(overflowing(*window), "\"\"");
    window->screenshot(fmt::format("frame-{}x{}-long-device-names", size.width, size.height));
    for (const std::string_view mode : {"hyperlite", "high-quality", "effects"}) {
      SCOPED_TRACE(mode);
      ASSERT_TRUE(click_on(*window, fmt::format(".mode-tab--{}", mode)));
      ASSERT_TRUE(window->wait_for(fmt::format("document.querySelector('.voice-workspace-layout--{}')", mode)));
      window->pump_for(std::chrono::milliseconds(700));
      EXPECT_EQ(overflowing(*window), "\"\"");
      window->screenshot(fmt::format("frame-{}x{}-voice-{}", size.width, size.height, mode));
    }
    ASSERT_TRUE(window->click("button", "Settings"));
    ASSERT_TRUE(window->wait_for("document.querySelector('.settings-tabs [aria-selected=true]')"));
    const auto tabs = base::json::parse(window->script("return [...document.querySelectorAll('.settings-tabs [role=tab]')].map((t) => t.textContent.trim());"));
    ASSERT_TRUE(tabs && tabs->is_array() && !tabs->empty());
    for (const auto& tab : *tabs) {
      const std::string name = tab.get<std::string>();
      SCOPED_TRACE(name);
      ASSERT_TRUE(window->click("tab", name));
      window->pump_for(std::chrono::milliseconds(500));
      EXPECT_EQ(window->script("const dialog = document.querySelector('.settings-window');"
                               "return !!dialog && dialog.getBoundingClientRect().right <= window.innerWidth && dialog.scrollWidth <= dialog.clientWidth;"),
                "true");
      window->screenshot(fmt::format("frame-{}x{}-settings-{}", size.width, size.height, name));
    }
    ASSERT_TRUE(window->key("Escape"));
    window->pump_for(std::chrono::milliseconds(300));
  }
}

TEST_F(FrameWindowTest, HelpRestartsIntoSafeModeAfterConfirming) {
  RealWindowOptions options;
  options.answered_here = {{"get_startup_status", kNormalStart}, {"restart_in_safe_mode", nullptr}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->click("button", "Help"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-centre')"));
  ASSERT_TRUE(window->click("tab", "Troubleshooting"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-safe-mode')"));
  EXPECT_EQ(window->script("const block = document.querySelector('.help-safe-mode');"
                           "return [block.querySelector('h3').textContent, block.querySelector('.hint').textContent];"),
            R"(["Safe mode","Only if Kivo opens to a blank window or keeps closing. You can restart normally at any time."])");
  ASSERT_TRUE(window->click("button", "Restart in safe mode"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-safe-mode[data-state=confirming]')"));
  EXPECT_NE(window->script("return document.querySelector('.help-safe-mode').textContent;")
                .find("Kivo will close and open again with simpler graphics. Audio waits until you pick a voice."),
            std::string::npos);
  window->screenshot("frame-help-safe-mode-confirm");
  // Cancel goes back; the second time the restart goes through.
  ASSERT_TRUE(window->click("button", "Cancel"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-safe-mode[data-state=idle]')"));
  ASSERT_TRUE(window->click("button", "Restart in safe mode"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-safe-mode[data-state=confirming]')"));
  ASSERT_TRUE(window->click("button", "Restart now"));
  ASSERT_TRUE(window->wait_for_call("restart_in_safe_mode"));
  const auto calls = window->calls_named("restart_in_safe_mode");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (base::json::Value{{"entry", "menu"}}));
  EXPECT_TRUE(window->calls_named("restart_without_safe_mode").empty());
}

TEST_F(FrameWindowTest, HelpInSafeModeOffersTheNormalRestart) {
  RealWindowOptions options;
  auto status = kNormalStart;
  status["safeMode"] = true;
  status["safeModeReason"] = "argument";
  options.answered_here = {{"get_startup_status", status}, {"restart_without_safe_mode", nullptr}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->click("button", "Help"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-centre')"));
  ASSERT_TRUE(window->click("tab", "Troubleshooting"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.help-safe-mode[data-state=active]')"));
  EXPECT_EQ(window->script("const block = document.querySelector('.help-safe-mode');"
                           "return [block.querySelector('h3').textContent, block.querySelector('.hint').textContent,"
                           " !!document.querySelector('.help-centre .safe-mode-banner')];"),
            R"(["Kivo is in safe mode","Graphics are simpler, and audio starts when you pick a voice.",false])");
  window->screenshot("frame-help-in-safe-mode");
  ASSERT_TRUE(click_on(*window, ".help-safe-mode button"));
  ASSERT_TRUE(window->wait_for_call("restart_without_safe_mode"));
  EXPECT_TRUE(window->calls_named("restart_in_safe_mode").empty());
}

TEST_F(FrameWindowTest, TheIdleVoiceLibraryMakesNoPeriodicCalls) {
  auto window = open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(click_on(*window, ".mode-tab--high-quality"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.voice-workspace-layout--high-quality')"));
  ASSERT_TRUE(window->wait_for_call("list_rvc_voices"));
  // Past the panel's first refresh and the avatars it loads.
  window->pump_for(std::chrono::seconds(2));
  const auto idle_from = std::chrono::steady_clock::now();
  window->pump_for(std::chrono::seconds(10));
  std::vector<std::string> periodic;
  for (const auto& call : *window->calls) {
    if (call.at < idle_from) continue;
    for (const std::string_view name : {"list_rvc_voices", "check_starter_voices", "get_active_rvc_voice", "get_rvc_enabled"}) {
      if (call.name == name) periodic.push_back(call.name);
    }
  }
  EXPECT_TRUE(periodic.empty()) << fmt::format("{} calls, first {}", periodic.size(), periodic.empty() ? "" : periodic[0]);
  window->screenshot("frame-idle-voice-library");
}

TEST_F(FrameWindowTest, TheIdleVoiceScreenChangesNothingOnThePage) {
  auto window = open();
  ASSERT_TRUE(window);
  // A press plays an interface sound, as a user's first clicks do.
  ASSERT_TRUE(click_on(*window, ".mode-tab--effects"));
  // Past the start-up routine's last steps, its notices and the press's sound.
  ASSERT_TRUE(window->wait_for("!document.querySelector('.toast-list')", std::chrono::seconds(30)))
      << window->script("return document.querySelector('.toast-list')?.textContent;");
  window->pump_for(std::chrono::seconds(2));
  record_changes(*window);
  const auto idle_from = std::chrono::steady_clock::now();
  window->pump_for(std::chrono::seconds(10));
  std::vector<std::string> periodic;
  for (const auto& call : *window->calls) {
    if (call.at >= idle_from && call.name != "get_status") periodic.push_back(call.name);
  }
  EXPECT_TRUE(periodic.empty()) << fmt::format("{} calls, first {}", periodic.size(), periodic.empty() ? "" : periodic[0]);
  EXPECT_EQ(changes(*window), "\"\"");
  EXPECT_EQ(animations(*window, false), "\"\"");
  window->screenshot("frame-idle-voice-screen");
}

TEST_F(FrameWindowTest, TheLiveVoiceScreenRunsNoAnimationWithoutEnd) {
  auto window = open();
  ASSERT_TRUE(window);
  // The start-up routine has opened the devices, or given up on them.
  ASSERT_TRUE(context::testing::pump_until([&] {
    for (const auto& call : window->calls_named("record_startup_milestone")) {
      const auto milestone = call.args.value("milestone", std::string());
      if (milestone == "audio_ready" || milestone == "audio_degraded") return true;
    }
    return false;
  }));
  const std::string started = window->script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const preset = ((await bridge.invoke("list_dsp_presets")).presets ?? [])[0];
    if (!preset) return "no effect preset";
    await bridge.invoke("apply_dsp_preset", {id: preset.id});
    for (let attempt = 0; ; attempt++) {
      try {
        await bridge.invoke("start_audio_passthrough");
        return "started";
      } catch (e) {
        // A route change of the start-up routine may still be finishing.
        if (attempt === 20 || !String(e).includes("[AUDIO_ROUTE_BUSY]")) return "not started: " + JSON.stringify(e);
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    })");
  ASSERT_EQ(started, "\"started\"");
  ASSERT_TRUE(window->wait_for("document.querySelector('.chain-state--live .chain-dot') && document.querySelector('.input-meter')"));
  EXPECT_EQ(animations(*window, true), "\"\"");
  // The dot's pulses as the voice went live have ended.
  window->pump_for(std::chrono::seconds(6));
  EXPECT_EQ(animations(*window, false), "\"\"");
  window->screenshot("frame-live-voice-screen");
  window->script("return String(await window.__KIVO_BRIDGE__.invoke('stop_conversion'));");
}

// A tone of RMS 0.3 on the test microphone moves the voice bar's meter to 0.3 while it plays and
// lets it fall back to 0 after, with nothing chosen (the plain microphone reaches the cable) as
// with an effect: the level comes to the page without the page asking for it, and a silent
// microphone sends it nothing.
TEST_F(FrameWindowTest, TheVoiceBarsMeterFollowsAToneWhateverTheVoice) {
  auto pulse = platform::audio::make_pulse_audio_host();
  if (!pulse->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
  auto mic = audio::find_audio_device(*pulse, testing::kMicSink, false);
  if (!mic) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  // A returning user whose microphone is the test microphone; the audio runs in real time.
  const fs::path data = folder_ / "data" / "daze.marlquist.app";
  fs::create_directories(data);
  std::ofstream(data / "config.json") << base::json::Value{{"audio", {{"input_device", testing::kMicSource}}}}.dump();
  RealWindowOptions options;
  options.clock = &base::real_clock();
  options.local_storage["kivorvc-ui-sounds"] = "0";
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(context::testing::pump_until([&] {
    for (const auto& call : window->calls_named("record_startup_milestone")) {
      if (call.args.value("milestone", std::string()) == "audio_ready") return true;
    }
    return false;
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(window->wait_for("document.querySelector('.input-meter')"));

  constexpr std::uint32_t kRate = 48000;
  std::vector<float> tone(kRate * 3 / 2);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate;
    tone[i] = 0.3f * std::numbers::sqrt2_v<float> * static_cast<float>(std::sin(phase));
  }
  struct Case {
    const char* name;
    const char* preset;  // the effect chosen first; none: the dry voice
  };
  for (const Case& c : {Case{"the dry voice, nothing chosen", nullptr}, Case{"Deep Voice", "Deep Voice"}}) {
    SCOPED_TRACE(c.name);
    if (c.preset != nullptr) {
      ASSERT_EQ(window->script(fmt::format(R"(
        const bridge = window.__KIVO_BRIDGE__;
        const preset = ((await bridge.invoke("list_dsp_presets")).presets ?? []).find((p) => p.name === {});
        if (!preset) return "no such preset";
        await bridge.invoke("apply_dsp_preset", {{id: preset.id}});
        await bridge.invoke("set_passthrough", {{enabled: false}});
        return "applied";)",
                                           base::json::quote(c.preset))),
                "\"applied\"");
      ASSERT_TRUE(window->wait_for(fmt::format("document.querySelector('.chain-node--effect strong')?.textContent === {}",
                                               base::json::quote(c.preset))));
    } else {
      ASSERT_TRUE(window->wait_for("document.querySelector('.chain-node--empty')"));
    }
    // The page knows the session runs (its status poll) before the tone starts.
    ASSERT_TRUE(window->wait_for("await window.__KIVO_BRIDGE__.invoke('get_status').then((s) => s.isRunning)"));
    window->pump_for(std::chrono::milliseconds(1200));
    const std::string resting = window->script("return document.querySelector('.input-meter-bar').style.transform;");
    EXPECT_EQ(window->script("return document.querySelector('.input-meter').getAttribute('aria-valuenow');"), "\"0\"");
    const auto asked_before = window->calls_named("get_input_level").size();
    if (c.preset == nullptr) {
      // A session that captures a silent microphone in real time sends the page no level, and
      // its meter does not change.
      window->script(R"(
        const bridge = window.__KIVO_BRIDGE__;
        window.__levelsHeard = 0;
        const handler = bridge.transformCallback(() => window.__levelsHeard++);
        await bridge.invoke("plugin:event|listen", {event: "input-level-changed", target: {kind: "Any"}, handler});
        window.__meterChanges = 0;
        new MutationObserver((records) => { window.__meterChanges += records.length; })
          .observe(document.querySelector(".input-meter"), {subtree: true, attributes: true, childList: true});
        return 1;)");
      window->pump_for(std::chrono::seconds(2));
      EXPECT_EQ(window->script("return [window.__levelsHeard, window.__meterChanges];"), "[0,0]");
    }

    auto player = audio::testing::SignalPlayer::start(*mic, tone);
    ASSERT_TRUE(player) << player.error();
    std::vector<std::string> readings;
    std::vector<std::string> transforms;
    while (!player->finished()) {
      window->pump_for(std::chrono::milliseconds(50));
      readings.push_back(window->script("return document.querySelector('.input-meter').getAttribute('aria-valuenow');"));
      transforms.push_back(window->script("return document.querySelector('.input-meter-bar').style.transform;"));
    }
    EXPECT_TRUE(std::ranges::find(readings, "\"0.3\"") != readings.end()) << fmt::format("{}", fmt::join(readings, " "));
    EXPECT_TRUE(std::ranges::any_of(transforms, [&](const std::string& t) { return t != resting; })) << resting;
    if (c.preset == nullptr) {
      EXPECT_NE(window->script("return window.__levelsHeard;"), "0");
    }
    // Silence again: the meter rests.
    EXPECT_TRUE(window->wait_for("document.querySelector('.input-meter').getAttribute('aria-valuenow') === '0'",
                                 std::chrono::seconds(3)));
    EXPECT_EQ(window->calls_named("get_input_level").size(), asked_before);
    window->screenshot(fmt::format("frame-meter-{}", c.preset != nullptr ? "effect" : "dry"));
  }
  window->script("return String(await window.__KIVO_BRIDGE__.invoke('stop_conversion'));");
}

// A chosen language marks the page (so WebKit picks that script's fonts: Japanese and the two
// Chinese scripts draw shared characters differently) and the help centre speaks it. Where the
// machine has fonts for the script (Debian's fonts-noto-cjk, which the package recommends), its
// text is drawn with glyphs: without them every character is drawn as the same missing-glyph box,
// as wide as that of a character no font has (U+10FFFD).
TEST_F(FrameWindowTest, AChosenLanguageMarksThePageAndDrawsItsScript) {
  struct Case {
    const char* code;
    const char* tag;
    const char* help_title;
  };
  const bool has_cjk_fonts = std::system("fc-list :lang=ja | grep -q .") == 0;
  for (const Case& c : {Case{"ja", "ja", "ヘルプ"}, Case{"zh-tw", "zh-TW", "說明"}, Case{"ko", "ko", "도움말"}}) {
    SCOPED_TRACE(c.code);
    RealWindowOptions options;
    options.local_storage = {{"kivorvc_language", c.code}};
    folder_ = root_ / fmt::format("language-{}", c.code);
    auto window = open(std::move(options));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->script("return document.documentElement.lang;"), base::json::quote(c.tag));
    ASSERT_TRUE(window->click("button", c.help_title));
    ASSERT_TRUE(window->wait_for("!!document.querySelector('[role=dialog] h2')"));
    EXPECT_EQ(window->script("return document.querySelector('[role=dialog] h2').textContent;"), base::json::quote(c.help_title));
    window->pump_for(std::chrono::milliseconds(300));
    window->screenshot(fmt::format("language-{}-help", c.code));
    // The widths, in the heading's own font, of a character no font has and of the heading's first.
    const auto widths = base::json::parse(window->script(R"(
      const heading = document.querySelector("[role=dialog] h2");
      const canvas = document.createElement("canvas").getContext("2d");
      canvas.font = getComputedStyle(heading).font;
      return ["\u{10FFFD}", heading.textContent[0]].map((ch) => canvas.measureText(ch).width);)"));
    ASSERT_TRUE(widths && widths->is_array() && widths->size() == 2u);
    if (!has_cjk_fonts) {
      std::fprintf(stderr, "no CJK fonts on this machine (fonts-noto-cjk): the glyphs are not checked\n");
      continue;
    }
    EXPECT_NE((*widths)[1].get<double>(), (*widths)[0].get<double>())
        << "the heading's first character is drawn as the missing-glyph box";
  }
}

// The text of a file, empty when it cannot be read.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every screen of the real window in each language but English shows no English but names: the
// sidebar's sections, the voice screen's modes, every tab of the settings window and every topic of
// the help centre (each question opened) are opened, and every text a user reads on them (text,
// placeholders, titles, labels, alternative texts) is checked for words that only English uses. A
// word counts as English when the English catalogue has it and the language's own catalogue and
// help texts do not, so the catalogues' loans and proper nouns pass; the names this build shows
// that no catalogue holds pass too: the factory presets', the fast and speech voices', the test
// server's devices, the system's name, the languages' own names in the chooser and file paths.
TEST_F(FrameWindowTest, EveryScreenShowsTheChosenLanguageButNames) {
  const fs::path locales(KIVO_LOCALES_DIR);
  const std::string english = file_text(locales / "en.json");
  const std::string english_help = file_text(locales / "help" / "en.json");
  ASSERT_FALSE(english.empty() || english_help.empty()) << locales;
  // The names: of the factory presets (their documents in the build's resources), of the build's
  // own voices and models, of the test server's devices, and of the languages in the chooser.
  std::vector<std::string> names = {"Gamer Girl", "Narrator", "Echo", "Kokoro English", "Supertonic Multilingual",
                                    "WAV MP3 FLAC OGG RAM", "Kivo Test Mic", "Kivo Test Sink", "Kivo Test Cable",
                                    "Kivo Test Headphones", "Monitor of", "Kivo Daze Virtual Cable Microphone"};
  // The system's own name, as the help's system facts show it ("Linux", then os-release's name).
  names.emplace_back("Linux");
  {
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) names.push_back(line.substr(12));
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets")) {
    if (entry.path().extension() != ".json") continue;
    const auto document = base::json::parse(file_text(entry.path()));
    if (document && document->is_object() && document->contains("name") && (*document)["name"].is_string()) {
      names.push_back((*document)["name"].get<std::string>());
    }
  }
  for (const char* code : {"de", "es", "fr", "pt", "ja", "ko", "zh-tw", "zh-cn", "pl", "ru", "it", "tr"}) {
    SCOPED_TRACE(code);
    const std::string own = file_text(locales / fmt::format("{}.json", code));
    const std::string own_help = file_text(locales / "help" / fmt::format("{}.json", code));
    ASSERT_FALSE(own.empty() || own_help.empty()) << code;
    RealWindowOptions options;
    options.local_storage = {{"kivorvc_language", code}};
    // The soundboard's shortcut registrations, which the program adds before the window's states.
    options.manage = [](platform::shell::AppBuilder& builder) { builder.manage(std::make_shared<SoundboardShortcuts>()); };
    folder_ = root_ / fmt::format("sweep-{}", code);
    auto window = open(std::move(options));
    ASSERT_TRUE(window);
    const std::string found = window->script(fmt::format(R"(
      const catalogues = {{en: {}, enHelp: {}, own: {}, ownHelp: {}}};
      const names = {};
      const texts = (value, out = []) => {{
        if (value !== null && typeof value === "object") for (const inner of Object.values(value)) texts(inner, out);
        else if (typeof value === "string") out.push(value);
        return out;
      }};
      // A placeholder and a file path (a folder the user is to put files in) are no words.
      const wordsOf = (text) => (text.replace(/\{{\{{[^}}]*\}}\}}/g, " ").replace(/(?:\/[\w.@~+-]+)+\/?/g, " ").match(/\p{{L}}[\p{{L}}'’]*/gu) ?? []).map((w) => w.toLowerCase());
      const wordSet = (...values) => new Set(values.flatMap((v) => texts(v)).flatMap(wordsOf));
      const englishWords = wordSet(catalogues.en, catalogues.enHelp);
      const ownWords = wordSet(catalogues.own, catalogues.ownHelp);
      const named = new Set([...names, ...[...document.querySelectorAll("option")].map((o) => o.textContent)].flatMap(wordsOf));
      const readable = () => {{
        const found = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {{
          const parent = node.parentElement;
          if (!parent || parent.closest("script, style, svg") || !parent.getClientRects().length) continue;
          const text = node.textContent?.trim();
          if (text) found.push(text);
        }}
        for (const element of document.querySelectorAll("[placeholder], [title], [aria-label], img[alt]")) {{
          for (const attribute of ["placeholder", "title", "aria-label", "alt"]) {{
            const value = element.getAttribute(attribute)?.trim();
            if (value) found.push(value);
          }}
        }}
        return found;
      }};
      const english = (text) => wordsOf(text).some((w) => w.length > 2 && englishWords.has(w) && !ownWords.has(w) && !named.has(w));
      const left = {{}};
      let views = 0;
      const look = (view) => {{
        views += 1;
        const found = [...new Set(readable().filter(english))];
        if (found.length) left[view] = found;
      }};
      const settle = async () => {{
        await new Promise((resolve) => setTimeout(resolve, 120));
        await new Promise(requestAnimationFrame);
      }};
      const click = async (element) => {{
        if (!element) return;
        element.click();
        await settle();
      }};
      const sections = [...document.querySelectorAll(".sidebar-item")];
      for (const [index, item] of sections.entries()) {{
        await click(item);
        look(`section ${{index + 1}} (${{item.textContent.trim()}})`);
        if (index === 0) {{
          for (const [mode, tab] of [...document.querySelectorAll(".mode-tab")].entries()) {{
            await click(tab);
            look(`voice mode ${{mode + 1}}`);
          }}
        }}
      }}
      await click(document.querySelector("[data-tour=nav-settings]") ?? document.querySelector(".sidebar-settings"));
      for (const [index, tab] of [...document.querySelectorAll(".settings-tab")].entries()) {{
        await click(tab);
        look(`settings tab ${{index + 1}} (${{tab.textContent.trim()}})`);
      }}
      window.dispatchEvent(new KeyboardEvent("keydown", {{key: "Escape"}}));
      await settle();
      await click(document.querySelector("[data-tour=nav-help]"));
      for (const [index, tab] of [...document.querySelectorAll(".help-category, [role=dialog] [role=tab]")].entries()) {{
        await click(tab);
        for (const question of document.querySelectorAll("[role=dialog] [aria-expanded=false]")) {{
          question.click();
          await new Promise(requestAnimationFrame);
        }}
        await settle();
        look(`help topic ${{index + 1}}`);
      }}
      return JSON.stringify({{views, left, lang: document.documentElement.lang}});)",
                                                         english, english_help, own, own_help,
                                                         base::json::Value(names).dump()));
    const auto outer = base::json::parse(found);
    ASSERT_TRUE(outer && outer->is_string()) << found.substr(0, 2000);
    const auto swept = base::json::parse(outer->get<std::string>());
    ASSERT_TRUE(swept && swept->is_object()) << found.substr(0, 2000);
    EXPECT_GT((*swept)["views"].get<int>(), 10);
    std::string lang = (*swept)["lang"].get<std::string>();
    std::ranges::transform(lang, lang.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(lang, code) << "the page is not marked with its language";
    std::printf("[ sweep    ] %s: %d views\n", code, (*swept)["views"].get<int>());
    EXPECT_EQ((*swept)["left"], base::json::Value::object()) << (*swept)["left"].dump(2);
    window->screenshot(fmt::format("sweep-{}-help", code));
  }
}

// German effect names run long ("Tonhöhenverschiebung"): on the Voice Lab's cards each name and
// description stays inside its own box, clear of the card's switch, from the smallest window size.
TEST_F(FrameWindowTest, LongEffectNamesStayClearOfTheirSwitches) {
  RealWindowOptions options;
  options.local_storage = {{"kivorvc_language", "de"}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(resize(*window, 900, 600));
  ASSERT_TRUE(window->click("button", "Stimmlabor"));
  ASSERT_TRUE(window->wait_for("document.querySelectorAll('.lab-card').length > 3"));
  const std::string overlaps = window->script(R"(
    await new Promise(requestAnimationFrame);
    return [...document.querySelectorAll(".lab-card")].flatMap((card) => {
      const toggle = card.querySelector(".lab-switch").getBoundingClientRect();
      return [...card.querySelectorAll(".lab-card-name, .lab-card-text .hint")]
        .filter((text) => text.getBoundingClientRect().right > toggle.left || text.scrollWidth > text.clientWidth)
        .map((text) => text.textContent);
    }).join(" | ");)");
  EXPECT_EQ(overlaps, "\"\"");
  window->screenshot("frame-lab-german-effect-names");
}

}  // namespace kivo::app::frame_window_test
