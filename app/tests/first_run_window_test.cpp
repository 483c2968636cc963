// The first run in the real window on the test display, driven by clicks and keys as a user would,
// against the private PulseAudio server of scripts/pulse-test-daemon: a fresh profile shows the
// server's default microphone by itself and offers none of the program's own cable's sources,
// chooses the test microphone and headphones from the flow's lists, "Set up later" leaves the flow,
// and the next start goes straight to the window with the microphone kept, Settings › Audio listing
// no own-cable source and the command refusing one; a start-up that takes no microphone (only a
// filter's source) goes on to the sound check once the user chooses one, without Try Again; in the settings, About's usage
// analytics switch stores the opt-out natively and System's "Start in the system tray" writes the
// autostart entry; and the whole flow, from the sound check through an effect, a fast voice served
// by a local stand-in for the download host and the virtual cable, to the landing tab and the
// first-steps tour; without a download host, the AI step offers the user's own voice file or a skip
// and reports no failure, and the window lands on the effects tab with the effect still running.
// Real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/live/hyperlite/hyperlite_commands.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/shell/startup_recovery/tray_labels.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/shell/window_lifecycle/startup_registration.h"
#include "app/tests/https_download_server.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::app::first_run_window_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;
using testing::kMicSink;
using testing::kMicSource;
using testing::kHeadphones;
using testing::kHeadphonesMonitor;
using base::json::Value;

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

// Clicks the button named `name` after scrolling it into the middle of its scrolling box, as a
// user scrolls the flow's long steps.
bool press(testing::RealWindow& window, std::string_view name) {
  window.script(fmt::format(R"(
    const named = [...document.querySelectorAll("button")].find((b) => !b.closest("[inert]") && b.textContent.trim() === {});
    named?.scrollIntoView({{block: "center"}});
    await new Promise(requestAnimationFrame);
    return !!named;)",
                            base::json::quote(name)));
  return window.click("button", name);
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
    (void)window.open_menu_at(facts.inner_x + (*centre)[0].get<int>(), facts.inner_y + (*centre)[1].get<int>());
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

using testing::run_command;
using testing::unload_cable;

fs::path tone_voice_dir() { return fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100"; }
const char* const kVoiceGraphs[] = {"phone.onnx", "pitch.onnx", "acoustic.onnx"};

// A catalogue entry for `id` over the generated tone bundle, its graphs on the test host.
Value catalogue_voice(const std::string& id) {
  const Value bundle = *base::json::parse(*base::read_file_capped(tone_voice_dir() / "manifest.json", 1 << 20));
  Value artifacts = Value::array();
  for (const char* file : kVoiceGraphs) {
    artifacts.push_back({{"filename", file},
                         {"sizeBytes", fs::file_size(tone_voice_dir() / file)},
                         {"sha256", bundle["graphs"][file]},
                         {"url", "https://cdn.test/models/hyperlite/test/" + id + "/" + file}});
  }
  const Value presentation = {{"image", "bundled:kobo"}, {"accentColor", "#c084fc"}, {"portraitScale", 1.0},
                              {"portraitOffsetY", 0},    {"reelScale", 1.0},         {"reelOffsetY", 0}};
  return {{"id", id},           {"revision", 1u},      {"name", id},          {"tone", "Tone"},
          {"accent", "violet"}, {"gender", "neutral"}, {"defaultPitchShift", 0}, {"speakerIndex", 1u},
          {"sortOrder", 0},     {"artifacts", artifacts}, {"bundle", bundle}, {"presentation", presentation}};
}

// The reply script of the download host: the fast-voice catalogue with both preview characters
// and their graphs.
std::string preview_voice_host_script(const fs::path& folder) {
  fs::create_directories(folder);
  const Value catalogue = {{"schema", "kivo.hyperlite.beatrice-catalogue.v1"},
                           {"revision", "test.1"},
                           {"voices", Value::array({catalogue_voice("goth_mommy"), catalogue_voice("gojo")})}};
  std::ofstream(folder / "catalogue.json") << catalogue.dump();
  Value served = Value::object();
  served["/hyperlite/beatrice/v1/manifest.json"] =
      Value::array({{{"status", 200}, {"body_file", (folder / "catalogue.json").string()}}});
  for (const char* id : {"goth_mommy", "gojo"}) {
    for (const char* file : kVoiceGraphs) {
      served[fmt::format("/models/hyperlite/test/{}/{}", id, file)] =
          Value::array({{{"status", 200}, {"body_file", (tone_voice_dir() / file).string()}}});
    }
  }
  return served.dump();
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
    // The window's executable lies under the temporary root: the factory voices come from the
    // build's resource folder.
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
    configure_startup_records({&base::real_clock(), root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    // The rate watch, which waits on the process's real clock, went with the window's application
    // and its live voice; the state goes here, while that clock still exists.
    unload_cable();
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
  static std::unique_ptr<testing::RealWindow> open(const fs::path& folder,
                                                   std::function<void(platform::shell::AppBuilder&)> manage = {}) {
    testing::RealWindowOptions options;
    options.root = folder;
    options.output_dir = output_dir();
    options.local_storage = {{"kivorvc-ui-sounds", "0"}};
    options.manage = std::move(manage);
    options.clock = &base::real_clock();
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

  // The flow's sound check and effect steps by clicks, as far as the AI step: the devices chosen
  // from the lists, the meter and the headphones hear the tone the test microphone plays (on while
  // `player` lives), and Deep Voice applied by its preset id and confirmed. Screenshots `shots`-….
  void walk_to_the_ai_step(testing::RealWindow& window, std::optional<audio::testing::SignalPlayer>& player,
                           const std::string& shots) {
    const std::string flow_text = "return document.querySelector('[data-testid=first-run-flow]')?.innerText;";
    auto flow_shows = [&](std::string_view text) {
      return window.wait_for(fmt::format("document.querySelector('[data-testid=first-run-flow]')?.innerText.includes({})",
                                         base::json::quote(text)));
    };
    // Audio: the devices by clicks, the meter hears the tone and so do the headphones.
    ASSERT_TRUE(choose(window, "Your microphone", kMicSource));
    ASSERT_TRUE(choose(window, "Hear yourself through", kHeadphones));
    auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
    auto headphones = audio::find_audio_device(*pulse_, kHeadphonesMonitor, true);
    ASSERT_TRUE(mic && headphones);
    // The noise suppression a fresh profile starts with takes a synthetic voice for noise or for a
    // voice by chance (20 dB apart from one run to another); the sound check here is of the route.
    EXPECT_EQ(window.script(R"(return await window.__KIVO_BRIDGE__.invoke("set_neural_denoise", {enabled: false}) ?? "done";)"),
              "\"done\"");
    auto recorder = audio::testing::SignalRecorder::start(*headphones, 180 * 48000);
    ASSERT_TRUE(recorder) << recorder.error();
    {
      auto started = audio::testing::SignalPlayer::start(*mic, testing::voiced_syllables(150.0, 0.2));
      ASSERT_TRUE(started) << started.error();
      player.emplace(std::move(*started));
    }
    EXPECT_TRUE(window.wait_for("document.querySelector('[data-testid=mic-status]')?.textContent === "
                                 "'Your microphone is coming through.'"))
        << window.script(flow_text) << "\ninput level: " << window.script(R"(return await window.__KIVO_BRIDGE__.invoke("get_input_level");)");
    EXPECT_TRUE(window.wait_for("document.querySelectorAll('.first-run-meter [data-lit=true]').length >= 4"));
    // Some half second of the tone at its level: a loaded machine may leave gaps in the route's
    // playback, which say nothing of whether the microphone reaches the headphones.
    std::size_t scanned = 0;
    std::size_t recorded = 0;
    double loudest = -200.0;
    auto headphones_hear = [&] {
      const std::vector<float> heard = recorder->samples();
      recorded = heard.size();
      for (; scanned + 24000 <= heard.size(); scanned += 4800) {
        loudest = std::max(loudest, testing::rms_db(heard, scanned, scanned + 24000));
        if (loudest > -25.0) return true;
      }
      return false;
    };
    EXPECT_TRUE(pump_until(headphones_hear, 20s))
        << "the voice did not reach the headphones: its loudest half second was " << loudest << " dBFS in "
        << recorded << " samples recorded";
    ASSERT_TRUE(flow_shows("Can you hear yourself in your headphones?")) << window.script(flow_text);
    window.screenshot(shots + "-sound-check");
    ASSERT_TRUE(press(window, "Yes, continue"));

    // Voice: an effect applied by its preset id.
    ASSERT_TRUE(flow_shows("Give your mic a new personality."));
    ASSERT_TRUE(click_selector(window, ".first-run-effects .first-run-effect:nth-child(2)"));
    ASSERT_TRUE(window.wait_for("document.querySelector('[data-testid=effect-status]')?.textContent === 'Deep Voice selected'"))
        << window.script(flow_text);
    const auto resolved = window.calls_named("resolve_dsp_preset_id");
    const auto applied = window.calls_named("apply_dsp_preset");
    ASSERT_FALSE(resolved.empty());
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(resolved.back().args["name"].get<std::string>(), "Deep Voice");
    EXPECT_EQ(applied.back().args["id"].get<std::string>(),
              base::json::parse(window.script(R"(return await window.__KIVO_BRIDGE__.invoke("resolve_dsp_preset_id", {name: "Deep Voice"});)"))
                  ->get<std::string>());
    EXPECT_TRUE(window.wait_for("!document.evaluate(\"//button[normalize-space()='Yes, I can hear it']\", document, null, "
                                 "XPathResult.FIRST_ORDERED_NODE_TYPE).singleNodeValue.disabled"))
        << window.script(flow_text);
    window.screenshot(shots + "-effect");
    ASSERT_TRUE(press(window, "Yes, I can hear it"));
    // A loaded machine may hand the press to the page well after it was made.
    EXPECT_TRUE(window.wait_for("localStorage.getItem('kivo_onboarding_complete') === 'true'"))
        << window.script("return localStorage.getItem('kivo_onboarding_complete');");
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  // Every window's state, on the real clock: the audio runs in real time (the driver's own state
  // waits on a clock that stands still), and a process makes one.
  std::unique_ptr<pa::AudioHost> pulse_;
};

// A real microphone that is the server's default input, a remap source over the test microphone,
// and the program's own cable (its sink with the monitor and the virtual microphone over it),
// loaded for one test and unloaded with the previous default input restored.
class DeviceScene {
 public:
  DeviceScene() : default_source_(trimmed(run_command("pactl get-default-source"))) {
    run_command("pactl load-module module-remap-source source_name=kivo_test_usb_mic master=kivo_test_mic.monitor "
                "\"source_properties='device.description=\\\"Kivo Test USB Microphone\\\"'\"");
    run_command("pactl set-default-source kivo_test_usb_mic");
    run_command("pactl load-module module-null-sink sink_name=kivo_daze_sink "
                "\"sink_properties='device.description=\\\"Kivo Daze Virtual Cable\\\"'\"");
    run_command("pactl load-module module-remap-source source_name=kivo_daze_mic master=kivo_daze_sink.monitor "
                "\"source_properties='device.description=\\\"Kivo Daze Virtual Microphone\\\"'\"");
  }
  ~DeviceScene() {
    if (!default_source_.empty()) run_command("pactl set-default-source " + default_source_);
    const std::string modules = run_command("pactl list short modules");
    for (std::size_t at = 0; at < modules.size();) {
      const std::size_t end = modules.find('\n', at);
      const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find("kivo_test_usb_mic") != std::string::npos) run_command("pactl unload-module " + line.substr(0, line.find('\t')));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    unload_cable();
  }
  DeviceScene(const DeviceScene&) = delete;
  DeviceScene& operator=(const DeviceScene&) = delete;
  static constexpr const char* kUsbMicrophone = "Kivo Test USB Microphone";

 private:
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string default_source_;
};

// A filter's microphone (a remap source over a null sink's monitor, as a noise filter makes) that
// is the server's default input and the program's own cable: no source the start-up takes as a
// microphone by itself. Loaded for one test and unloaded with the previous default input restored.
class FilterOnlyScene {
 public:
  FilterOnlyScene() : default_source_(trimmed(run_command("pactl get-default-source"))) {
    run_command("pactl load-module module-null-sink sink_name=kivo_test_filter "
                "\"sink_properties='device.description=\\\"Kivo Test Filter\\\"'\"");
    run_command("pactl load-module module-remap-source source_name=kivo_test_filter_mic master=kivo_test_filter.monitor "
                "\"source_properties='device.description=\\\"Kivo Test Filtered Microphone\\\"'\"");
    run_command("pactl load-module module-null-sink sink_name=kivo_daze_sink "
                "\"sink_properties='device.description=\\\"Kivo Daze Virtual Cable\\\"'\"");
    run_command("pactl load-module module-remap-source source_name=kivo_daze_mic master=kivo_daze_sink.monitor "
                "\"source_properties='device.description=\\\"Kivo Daze Virtual Microphone\\\"'\"");
    // PipeWire's server reports a new default once WirePlumber has taken it up.
    run_command("pactl set-default-source kivo_test_filter_mic");
    defaulted_ = pump_until([] { return trimmed(run_command("pactl get-default-source")) == "kivo_test_filter_mic"; }, 5s);
  }
  ~FilterOnlyScene() {
    if (!default_source_.empty()) run_command("pactl set-default-source " + default_source_);
    const std::string modules = run_command("pactl list short modules");
    for (std::size_t at = 0; at < modules.size();) {
      const std::size_t end = modules.find('\n', at);
      const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find("kivo_test_filter") != std::string::npos) run_command("pactl unload-module " + line.substr(0, line.find('\t')));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    unload_cable();
  }
  FilterOnlyScene(const FilterOnlyScene&) = delete;
  FilterOnlyScene& operator=(const FilterOnlyScene&) = delete;
  bool defaulted() const { return defaulted_; }

 private:
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string default_source_;
  bool defaulted_ = false;
};

TEST_F(FirstRunWindowTest, AFreshProfileChoosesItsDevicesByClicksAndARestartAfterSetUpLaterSkipsTheFlow) {
  const fs::path folder = root_ / "fresh";
  const DeviceScene scene;
  auto window = open(folder);
  ASSERT_TRUE(window);
  const std::string flow = "document.querySelector('[data-testid=first-run-flow]')";
  ASSERT_TRUE(window->wait_for(flow + " && document.querySelector('.app-frame[inert]')"));
  window->screenshot("first-run-opened");

  // Nothing chosen yet: the server's default input is a real microphone, so it is the one shown.
  // The program's own cable's sources are no microphone and are not offered; monitor sources are
  // offered but never taken by themselves.
  const std::string microphone_select =
      "[...document.querySelectorAll('[data-testid=first-run-flow] label')].find((l) => "
      "l.textContent.includes('Your microphone'))?.querySelector('select')";
  EXPECT_TRUE(window->wait_for(fmt::format("({})?.selectedOptions[0]?.textContent === {}", microphone_select,
                                           base::json::quote(DeviceScene::kUsbMicrophone))))
      << window->script(fmt::format("return ({})?.selectedOptions[0]?.textContent;", microphone_select));
  const std::string offered = window->script(
      fmt::format("return [...({}).options].map((o) => o.textContent).join('|');", microphone_select));
  EXPECT_EQ(offered.find("Kivo Daze Virtual"), std::string::npos) << offered;
  EXPECT_NE(offered.find("Monitor of Kivo Test Headphones"), std::string::npos) << offered;
  window->screenshot("first-run-microphone-chosen-by-itself");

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

  // A slow sound server may add the audio notice above the footer between finding the button and
  // the press, moving it away under the pointer: press again, as a user would.
  const std::string closed = "!document.querySelector('[data-testid=first-run-flow]') && !document.querySelector('.app-frame[inert]')";
  bool ended = false;
  for (int press = 0; press < 3 && !ended; ++press) {
    ASSERT_TRUE(window->click("button", "Set up later"));
    ended = window->wait_for(closed, std::chrono::seconds(10));
  }
  ASSERT_TRUE(ended) << window->script("return document.querySelector('[data-testid=first-run-flow]')?.innerText;");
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

  // Settings › Audio lists no source of the program's own cable as an input device, and the
  // command refuses one by name with its reason; the chosen microphone stays.
  ASSERT_TRUE(window->click("button", "Settings"));
  const std::string input_select =
      "[...document.querySelectorAll('label')].find((l) => l.textContent.includes('Input Device'))?.querySelector('select')";
  ASSERT_TRUE(window->wait_for(fmt::format("({})?.options.length > 1", input_select)));
  const std::string inputs = window->script(fmt::format("return [...({}).options].map((o) => o.textContent).join('|');", input_select));
  EXPECT_EQ(inputs.find("Kivo Daze Virtual"), std::string::npos) << inputs;
  EXPECT_NE(inputs.find(kMicSource), std::string::npos) << inputs;
  window->screenshot("first-run-settings-inputs");
  for (const char* own : {"Kivo Daze Virtual Microphone", "Monitor of Kivo Daze Virtual Cable"}) {
    SCOPED_TRACE(own);
    EXPECT_EQ(window->script(fmt::format(R"(
      try {{ await window.__KIVO_BRIDGE__.invoke("set_audio_devices", {{inputDevice: {}}}); return "accepted"; }}
      catch (e) {{ return String(e?.message ?? e); }})",
                                         base::json::quote(own))),
              base::json::quote(fmt::format("[AUDIO_DEVICE_OWN_CABLE] {} carries Kivo Daze's own voice output, so it can't be "
                                            "your microphone: Kivo Daze would record itself. Choose your microphone instead.",
                                            own)));
  }
  EXPECT_EQ(window->script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_settings")).inputDevice;)"),
            fmt::format("\"{}\"", kMicSource));
  close(window);
}

// The start-up opens no microphone (the default input is a filter's, which it never takes), so the
// flow shows the lost microphone; the microphone the user then chooses starts the session and the
// sound check follows, with no Try Again and the failure gone from the flow and the toasts.
TEST_F(FirstRunWindowTest, AMicrophoneChosenAfterAFailedStartLeadsToTheSoundCheck) {
  const FilterOnlyScene scene;
  ASSERT_TRUE(scene.defaulted());
  auto window = open(root_ / "filter-only");
  ASSERT_TRUE(window);
  const std::string flow_text = "return document.querySelector('[data-testid=first-run-flow]')?.innerText;";
  const std::string lost = "Kivo lost access to your microphone";
  ASSERT_TRUE(window->wait_for(fmt::format("document.querySelector('[data-testid=first-run-flow]')?.innerText.includes({})",
                                           base::json::quote(lost))))
      << window->script(flow_text);
  EXPECT_EQ(window->script("return document.querySelector('[data-testid=mic-status]')?.textContent.startsWith('Connecting your audio');"),
            "true");
  window->screenshot("first-run-no-microphone-taken");

  ASSERT_TRUE(choose(*window, "Your microphone", kMicSource));
  ASSERT_TRUE(choose(*window, "Hear yourself through", kHeadphones));
  EXPECT_TRUE(window->wait_for(
      "document.querySelector('[data-testid=first-run-flow]')?.innerText.includes('Can you hear yourself in your headphones?')"))
      << window->script(flow_text);
  EXPECT_TRUE(window->wait_for(fmt::format("!document.body.innerText.includes({})", base::json::quote(lost))))
      << window->script("return document.body.innerText;");
  window->screenshot("first-run-sound-check-after-choice");
  EXPECT_EQ(window->calls_named("start_audio_passthrough").size(), 1U);
  EXPECT_EQ(window->script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_settings")).inputDevice;)"),
            fmt::format("\"{}\"", kMicSource));
  close(window);
}

// About: the usage analytics switch stores the opt-out where the native side reads it (the tray and
// the crash reporter read it before any page runs).
TEST_F(FirstRunWindowTest, DisablingUsageAnalyticsStoresTheOptOutNatively) {
  testing::RealWindowOptions options;
  options.root = root_ / "about";
  options.output_dir = output_dir();
  options.local_storage = testing::returning_user_storage();
  options.clock = &base::real_clock();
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
  options.clock = &base::real_clock();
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

// The AI step of a build without a download host: nothing can prepare the preview characters, so
// the step offers what works here, an AI voice file of the user's own added in the Voice Library,
// or a skip; no character waits to download, nothing is to be checked again and no failure shows.
// Skipping goes on to the end of the flow.
TEST_F(FirstRunWindowTest, TheAiStepWithoutADownloadHostOffersTheUsersOwnVoiceOrASkip) {
  const fs::path folder = root_ / "no-host";
  auto window = open(folder);
  ASSERT_TRUE(window);
  const std::string flow = "document.querySelector('[data-testid=first-run-flow]')";
  ASSERT_TRUE(window->wait_for(flow + " && document.querySelector('.app-frame[inert]')"));
  std::optional<audio::testing::SignalPlayer> player;
  ASSERT_NO_FATAL_FAILURE(walk_to_the_ai_step(*window, player, "no-host"));

  ASSERT_TRUE(window->wait_for(flow + "?.innerText.includes('Now try an AI voice.')")) << window->script("return " + flow + "?.innerText;");
  EXPECT_TRUE(window->wait_for(
      "document.querySelector('[data-testid=ai-not-in-build]')?.textContent === 'The preview voices are not included in "
      "this build. Skip this step for now: you can add an AI voice file of your own (.onnx or .pth) in the Voice "
      "Library later.'",
      60s))
      << window->script("return " + flow + "?.innerText;");
  // The preparation has ended without a status line.
  EXPECT_TRUE(window->wait_for("!document.querySelector('.first-run-prep')")) << window->script("return document.querySelector('.first-run-prep')?.textContent;");
  window->screenshot("no-host-ai-step");
  EXPECT_EQ(window->script("return document.querySelectorAll('.first-run-character').length;"), "0");
  EXPECT_EQ(window->script("return " + flow + ".querySelectorAll('[role=alert]').length;"), "0")
      << window->script("return " + flow + "?.innerText;");
  EXPECT_EQ(window->script("return [..." + flow + ".querySelectorAll('button')].map((b) => b.textContent.trim())"
                                               ".filter((t) => t === 'Continue' || t === 'Check voices again').length;"),
            "0");
  EXPECT_EQ(window->script("return /connection|safety check|interrupted|paused|try again|reconnect|retry|fail/i.test(" + flow +
                           ".innerText);"),
            "false")
      << window->script("return " + flow + "?.innerText;");

  ASSERT_TRUE(press(*window, "Skip AI for now"));
  EXPECT_TRUE(window->wait_for(flow + "?.innerText.includes('Sounds like you’re ready.')")) << window->script("return " + flow + "?.innerText;");
  window->screenshot("no-host-skipped");
  EXPECT_TRUE(window->calls_named("activate_hyperlite_voice").empty());
  EXPECT_FALSE(fs::exists(folder / "data" / "daze.marlquist.app" / "models"));

  // No fast voice is on this computer, so the window lands on the effects tab with the effect the
  // user just heard still running, not on a fast-voice tab with the voice cleared.
  ASSERT_TRUE(press(*window, "Explore Kivo first"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('[data-testid=first-run-flow]') && !document.querySelector('.app-frame[inert]')"));
  EXPECT_TRUE(window->wait_for("document.querySelector('[data-tour=mode-effects]')?.getAttribute('aria-selected') === 'true'"))
      << window->script("return [...document.querySelectorAll('[role=tab][aria-selected=true]')].map((e) => e.dataset.tour).join();");
  EXPECT_TRUE(window->wait_for("document.querySelector('.voice-chain')?.textContent.includes('Deep Voice') && "
                               "!!document.querySelector('.chain-state--live')"))
      << window->script("return document.querySelector('.voice-chain')?.textContent;");
  window->screenshot("no-host-landed");
  player.reset();
  close(window);
}

// The whole flow by clicks: the sound check hears the test microphone on its meter and in the
// headphones, an effect is confirmed, a preview character from the download host speaks, the
// virtual cable is set up and checked, and the window lands on the hardware's tab with the
// first-steps tour; the next start skips the flow.
TEST_F(FirstRunWindowTest, TheWholeFlowByClicksLandsOnTheHardwareTabWithTheFirstStepsTour) {
  unload_cable();
  const fs::path folder = root_ / "whole-flow";
  https_test_support::HttpsDownloadServer host(folder / "host", preview_voice_host_script(folder / "served"));
  auto services = std::make_shared<HyperliteServices>();
  services->cdn_host = "cdn.test";
  services->downloads.http = host.client_options();
  const auto manage = [&](platform::shell::AppBuilder& builder) { builder.manage(services); };
  auto window = open(folder, manage);
  ASSERT_TRUE(window);
  const std::string flow_text = "return document.querySelector('[data-testid=first-run-flow]')?.innerText;";
  auto flow_shows = [&](std::string_view text, std::chrono::milliseconds limit = 20s) {
    return window->wait_for(fmt::format("document.querySelector('[data-testid=first-run-flow]')?.innerText.includes({})",
                                        base::json::quote(text)),
                            limit);
  };
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=first-run-flow]') && "
                               "!!document.querySelector('.app-frame[inert]')"));

  // A notice raised meanwhile shows above the flow and takes a click there.
  window->app->emit("control-action-error", Value("[CONTROL_ACTION_FAILED] Kivo couldn't run that control action."));
  const std::string notice = "[...document.querySelectorAll('.toast-list--top .toast')].findIndex((t) => "
                             "t.textContent.includes(\"Kivo couldn't run that control action.\"))";
  ASSERT_TRUE(window->wait_for(notice + " >= 0"));
  const std::string dismiss =
      fmt::format(".toast-list .toast:nth-child({}) .toast-dismiss", std::atoi(window->script("return " + notice + ";").c_str()) + 1);
  EXPECT_EQ(window->script(fmt::format(R"(
    const dismiss = document.querySelector({});
    const box = dismiss.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit === dismiss && !dismiss.closest('[inert]') && !dismiss.closest('[data-testid=first-run-flow]');)",
                                       base::json::quote(dismiss))),
            "true");
  window->screenshot("whole-flow-toast-over-the-flow");
  ASSERT_TRUE(click_selector(*window, dismiss));
  EXPECT_TRUE(window->wait_for(notice + " < 0"));

  std::optional<audio::testing::SignalPlayer> player;
  ASSERT_NO_FATAL_FAILURE(walk_to_the_ai_step(*window, player, "whole-flow"));

  // AI: the preview character downloaded from the host speaks once the control state shows it.
  ASSERT_TRUE(flow_shows("Now try an AI voice.")) << window->script(flow_text);
  const std::string ai_heading = "document.querySelector('[data-testid=ai-heading]')?.textContent";
  ASSERT_TRUE(window->wait_for("document.querySelector('[data-voice=goth_mommy]')?.disabled === false", 60s))
      << window->script(flow_text);
  EXPECT_EQ(window->script("return " + ai_heading + ";"), "\"Who do you want to sound like?\"");
  window->screenshot("whole-flow-characters");
  const std::size_t before_activation = window->calls->size();
  ASSERT_TRUE(click_selector(*window, "[data-voice=goth_mommy]"));
  ASSERT_TRUE(window->wait_for("document.querySelector('[data-voice=goth_mommy]')?.textContent.includes('Daze — say something!')", 30s))
      << window->script(flow_text);
  std::vector<std::string> activation;
  for (std::size_t i = before_activation; i < window->calls->size(); ++i) {
    const auto& call = (*window->calls)[i];
    if (call.name == "activate_hyperlite_voice") activation.push_back(call.name + ":" + call.args["voiceId"].get<std::string>());
    if (call.name == "control_get_state" && !activation.empty()) activation.push_back(call.name);
  }
  ASSERT_GE(activation.size(), 2u);
  EXPECT_EQ(activation[0], "activate_hyperlite_voice:goth_mommy");
  EXPECT_EQ(activation[1], "control_get_state");
  EXPECT_TRUE(window->wait_for(ai_heading + " === 'Same mic. A whole new voice.'"));
  window->screenshot("whole-flow-character-live");
  ASSERT_TRUE(press(*window, "Continue"));
  EXPECT_TRUE(window->wait_for_call("unload_hyperlite_voice"));

  // Success, then the cable: created, connected by itself, and checked.
  ASSERT_TRUE(flow_shows("Sounds like you’re ready."));
  player.reset();
  ASSERT_TRUE(press(*window, "Connect to voice chat"));
  ASSERT_TRUE(flow_shows("Let your friends hear it."));
  ASSERT_TRUE(window->wait_for("[...document.querySelectorAll('[data-testid=first-run-flow] button')].some((b) => "
                               "b.textContent === 'Create the Kivo virtual microphone')"))
      << window->script(flow_text);
  window->screenshot("whole-flow-routing");
  ASSERT_TRUE(press(*window, "Create the Kivo virtual microphone"));
  ASSERT_TRUE(window->wait_for_call("install_vb_cable"));
  ASSERT_TRUE(flow_shows("Check the signal", 40s)) << window->script(flow_text);
  EXPECT_NE(run_command("pactl list short sources").find("kivo_daze_mic"), std::string::npos);
  ASSERT_TRUE(press(*window, "Check the signal"));
  EXPECT_TRUE(flow_shows("The cable works", 30s)) << window->script(flow_text);
  window->screenshot("whole-flow-cable-checked");
  ASSERT_TRUE(press(*window, "Back to Kivo"));

  // The landing: the voice section on the hardware's tab (these machines have no graphics card),
  // and the first-steps tour stepped through by the arrow keys.
  ASSERT_TRUE(window->wait_for("!document.querySelector('[data-testid=first-run-flow]') && !document.querySelector('.app-frame[inert]')"));
  const auto info = base::json::parse(window->script(R"(return await window.__KIVO_BRIDGE__.invoke("get_system_info");)"));
  ASSERT_TRUE(info && info->is_object());
  const int cores = info->value("cpuCores", 0);
  const std::string tab = cores >= 1 && cores <= 2 ? "effects" : "hyperlite";
  EXPECT_TRUE(window->wait_for(fmt::format("document.querySelector('[data-tour=mode-{}]')?.getAttribute('aria-selected') === 'true'", tab)))
      << window->script("return [...document.querySelectorAll('[role=tab][aria-selected=true]')].map((e) => e.dataset.tour).join();");
  EXPECT_EQ(window->script("return localStorage.getItem('kivo_onboarding_deferred_v2');"), "null");
  const std::string card_title = "document.querySelector('.product-tour-card h3')?.textContent";
  ASSERT_TRUE(window->wait_for(card_title + fmt::format(" === {}", tab == "effects" ? "'Pick a voice effect'" : "'Try an AI voice'")))
      << window->script("return " + card_title + ";");
  EXPECT_EQ(window->script("return document.documentElement.getAttribute('data-product-tour');"), "\"active\"");
  window->screenshot("whole-flow-tour-1");
  ASSERT_TRUE(window->key("Right"));
  ASSERT_TRUE(window->wait_for(card_title + " === 'Hear yourself'")) << window->script("return " + card_title + ";");
  window->screenshot("whole-flow-tour-2");
  ASSERT_TRUE(window->key("Right"));
  ASSERT_TRUE(window->wait_for(card_title + " === 'Use it in Discord and games'")) << window->script("return " + card_title + ";");
  window->screenshot("whole-flow-tour-3");
  ASSERT_TRUE(window->click("button", "Got it"));
  EXPECT_TRUE(window->wait_for("!document.querySelector('.product-tour')"));
  EXPECT_EQ(window->script("return localStorage.getItem('kivo_first_steps_v1');"), "\"completed\"");
  window->screenshot("whole-flow-landed");
  close(window);

  // The next start skips the flow and the tour.
  window = open(folder, manage);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.sidebar') && !document.querySelector('.app-frame[inert]')"));
  window->pump_for(1s);
  EXPECT_EQ(window->script("return !!document.querySelector('[data-testid=first-run-flow]') || !!document.querySelector('.product-tour');"),
            "false");
  window->screenshot("whole-flow-restarted");
  close(window);
  unload_cable();
}

}  // namespace kivo::app::first_run_window_test
