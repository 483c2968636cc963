// Hear Yourself and background scenes end to end from the real embedded page on the test display,
// against the private PulseAudio server of scripts/pulse-test-daemon: with the live session on the
// test cable, the page turns the monitor on the test headphones, whose sink then carries the voice
// and the sound check; a muted monitor refuses the sound check; turning it off is "disabled"; a
// rain scene under a silent microphone reaches the cable and is saved. The test cable removed under
// the running voice is shown not available in the status bar while the headphones go on carrying
// the voice, and named again once it is back, with the voice on it. Real time, so it runs alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/tests/command_page_support.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::hear_yourself_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr char kHeadphones[] = "Kivo Test Headphones";
constexpr char kHeadphonesMonitor[] = "Monitor of Kivo Test Headphones";
constexpr std::uint32_t kRate = 48000;

std::vector<float> sine(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

float peak_of(const std::vector<float>& samples) {
  float most = 0.0f;
  for (float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

class HearYourselfPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-hear-yourself-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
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
    // Noise suppression takes a steady tone out as noise after a few seconds (the removed-cable
    // case found its cable silent after it came back); the tone here stands for a voice.
    ASSERT_TRUE(testing::switch_noise_suppression_off(*voice_.live->state().live_parameters, root_));
    // The page's interface cues play on the default output, the headphones here: they are
    // switched off so the headphones carry only what the test plays.
    auto storage = testing::returning_user_storage();
    storage["kivorvc-ui-sounds"] = "0";
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), {}, storage, voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // Saves the test microphone and cable as the route, as the page does, and starts the voice there.
  std::string start_on_test_cable() {
    return script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    try {{ await bridge.invoke("stop_conversion"); }} catch (e) {{}}
    return JSON.stringify(await bridge.invoke("start_audio_passthrough"));)",
                              kMicSource, kCable));
  }
  std::string invoke(std::string_view name, std::string_view args = "{}") {
    return script(fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                              name, args));
  }
  // Records `device` while `during` runs, for `seconds`.
  std::vector<float> record(const char* device, double seconds, const std::function<void()>& during = {}) {
    auto source = audio::find_audio_device(*pulse_, device, true);
    EXPECT_TRUE(source.has_value());
    if (!source) return {};
    auto recorder = audio::testing::SignalRecorder::start(*source, static_cast<std::size_t>(seconds * kRate) + kRate);
    EXPECT_TRUE(recorder.has_value());
    if (!recorder) return {};
    if (during) during();
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    EXPECT_TRUE(pump_until([&] { return recorder->recorded_frames() >= frames; }, 20s));
    return recorder->samples();
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(HearYourselfPageTest, TheHeadphonesCarryTheVoiceAndTheSoundCheckAndTheCableCarriesTheScene) {
  const std::string started = start_on_test_cable();
  EXPECT_EQ(started, R"("\"Audio passthrough started\"")");
  ASSERT_TRUE(voice_.live->state().audio_running->load());

  // Hear Yourself on: the headphones carry the microphone's tone.
  const std::string on = invoke("set_monitor_route", fmt::format(R"({{"device":"{}","enabled":true}})", kHeadphones));
  EXPECT_NE(on.find(R"(\"phase\":\"active\")"), std::string::npos) << on;
  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  ASSERT_TRUE(mic);
  std::optional<audio::testing::SignalPlayer> player;
  const std::vector<float> voice = record(kHeadphonesMonitor, 5.0, [&] {
    auto started_player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 6.0, 0.3f));
    ASSERT_TRUE(started_player) << started_player.error();
    player.emplace(std::move(*started_player));
  });
  ASSERT_GE(voice.size(), 2u * kRate) << "the headphones were not recorded";
  ASSERT_TRUE(player.has_value());
  // Measured from where the voice arrives: under the sanitizers on a loaded machine the route's
  // stream may take two seconds to ask for its first samples, and the output then cuts what
  // gathered meanwhile back to its fill target, so the headphones carry the tone for its length
  // less that wait: the tone lasts well past the two seconds measured.
  const auto onset = static_cast<std::size_t>(
      std::find_if(voice.begin(), voice.end(), [](float x) { return std::abs(x) > 0.01f; }) - voice.begin());
  ASSERT_LT(onset + kRate, voice.size()) << "the headphones stayed silent";
  const auto measured = audio::testing::median_over_windows(voice, onset + kRate / 4,
                                                            std::min(voice.size(), onset + 2 * kRate), 2400, kRate);
  EXPECT_GT(measured.rms, 0.02) << "the headphones stayed silent";
  EXPECT_NEAR(measured.frequency_hz, 440.0, 5.0);
  pump_until([&] { return player->finished(); }, 10s);
  // The voice's tail still drains through the servers' buffers after the player is done: the sound
  // check is heard once the headphones have gone quiet.
  bool quiet = false;
  for (int i = 0; i < 25 && !quiet; ++i) quiet = peak_of(record(kHeadphonesMonitor, 0.2)) < 0.005f;
  ASSERT_TRUE(quiet) << "the headphones never went quiet after the voice";

  // The sound check: 120 ms of 440 Hz at 0.05 on the headphones.
  const std::vector<float> check = record(kHeadphonesMonitor, 1.0, [&] {
    EXPECT_EQ(invoke("play_monitor_test_tone"), R"("{\"ok\":null}")");
  });
  EXPECT_NEAR(peak_of(check), 0.05f, 0.01f) << "the sound check did not reach the headphones";
  {
    // Whole and clean: 120 ms of one 440 Hz tone, without a cut.
    const auto loud = [](float x) { return std::fabs(x) > 0.005f; };
    const auto first = std::find_if(check.begin(), check.end(), loud);
    const auto last = std::find_if(check.rbegin(), check.rend(), loud);
    ASSERT_NE(first, check.end());
    const auto begin = static_cast<std::size_t>(first - check.begin());
    const auto end = check.size() - static_cast<std::size_t>(last - check.rbegin());
    EXPECT_NEAR(static_cast<double>(end - begin) * 1000.0 / kRate, 120.0, 5.0);
    const std::size_t margin = kRate / 200;  // the fades at both ends
    ASSERT_GT(end - begin, 3 * margin);
    const auto measured = audio::testing::measure_whole_cycles(check, begin + margin, end - begin - 2 * margin, kRate);
    EXPECT_NEAR(measured.frequency_hz, 440.0, 5.0);
    float largest = 0.0f;
    for (std::size_t i = begin + 1; i < end; ++i) largest = std::max(largest, std::fabs(check[i] - check[i - 1]));
    EXPECT_LT(largest, 0.0045f) << "the tone was cut";  // a 440 Hz sine of 0.05 moves at most 0.0029
  }

  // Muted, the sound check is refused; off, the route is disabled.
  EXPECT_EQ(invoke("set_monitor_volume", R"({"volumePercent":0})"), R"("{\"ok\":0}")");
  EXPECT_NE(invoke("play_monitor_test_tone").find("[MONITOR_MUTED]"), std::string::npos);
  EXPECT_EQ(invoke("set_monitor_volume", R"({"volumePercent":100})"), R"("{\"ok\":100}")");
  const std::string off = invoke("set_monitor_route", fmt::format(R"({{"device":"{}","enabled":false}})", kHeadphones));
  EXPECT_NE(off.find(R"(\"phase\":\"disabled\")"), std::string::npos) << off;

  // A rain scene under a silent microphone reaches the cable, and is saved and shown selected.
  const std::vector<float> bed = record(kCableMonitor, 2.0, [&] {
    const std::string chosen = invoke("set_scene", R"({"scene":"rain","volumeDb":0})");
    EXPECT_NE(chosen.find(R"(\"selected\":\"rain\")"), std::string::npos) << chosen;
  });
  ASSERT_GE(bed.size(), 2u * kRate) << "the cable was not recorded";
  EXPECT_GT(peak_of(std::vector<float>(bed.begin() + kRate, bed.end())), 0.001f) << "no rain on the cable";
  EXPECT_EQ(AppConfig::load_from(config_path(testing::paths_under(root_))).audio.scene_id, "rain");
  EXPECT_NE(invoke("get_scenes").find(R"(\"selected\":\"rain\")"), std::string::npos);
  // Scenes paused by the remote flags take the bed off the cable; resumed, it comes back.
  const std::vector<float> paused = record(kCableMonitor, 2.0, [&] {
    const std::string flags = invoke("set_remote_audio_flags", R"({"dspStereo":false})");
    EXPECT_NE(flags.find(R"(\"scenesPaused\":true)"), std::string::npos) << flags;
  });
  ASSERT_GE(paused.size(), 2u * kRate) << "the cable was not recorded";
  EXPECT_LT(peak_of(std::vector<float>(paused.begin() + kRate, paused.end())), 0.0001f) << "rain while paused";
  const std::vector<float> resumed = record(kCableMonitor, 2.0, [&] {
    const std::string flags = invoke("set_remote_audio_flags", R"({"dspStereo":true})");
    EXPECT_NE(flags.find(R"(\"scenesPaused\":false)"), std::string::npos) << flags;
  });
  ASSERT_GE(resumed.size(), 2u * kRate) << "the cable was not recorded";
  EXPECT_GT(peak_of(std::vector<float>(resumed.begin() + kRate, resumed.end())), 0.001f) << "no rain once resumed";
  invoke("set_scene", R"({"scene":null})");

  EXPECT_NE(invoke("stop_listen").find("Listen mode not running"), std::string::npos);
  const std::string level = invoke("get_output_level");
  EXPECT_NE(level.find(R"(\"audioRunning\":true)"), std::string::npos) << level;
}

// The cable's module unloaded under a running voice with Hear Yourself on: the status bar stops
// naming the cable as the route and says it is not available, the headphones still carry the
// voice, and once the module is loaded again the status bar names the cable and the cable carries
// the voice.
TEST_F(HearYourselfPageTest, ARemovedCableIsShownUnavailableUntilItIsBack) {
  const std::string started = start_on_test_cable();
  EXPECT_EQ(started, R"("\"Audio passthrough started\"")");
  // The route saved on the test cable; the page then comes up on it, as a window opened again.
  {
    const std::lock_guard lock(config_file_lock());
    const fs::path file = config_path(testing::paths_under(root_));
    AppConfig config = AppConfig::load_from(file);
    config.audio.input_device = kMicSource;
    config.audio.output_device = kCable;
    config.audio.virtual_cable_provider = "linux_kivo_daze_sink";
    ASSERT_TRUE(config.save_to(file));
  }
  // What the status bar's cable item shows (the page may be loading).
  const auto cable_item = [&] {
    return context::testing::run_script(*window_, R"(
      const item = [...document.querySelectorAll(".status-bar .status-item--menu")][1];
      return item ? item.querySelector(".status-value").textContent : "no cable item";)").value_or("no page");
  };
  const auto shows = [&](const std::string& text) { return pump_until([&] { return cable_item() == text; }, 20s); };
  window_->reload();
  ASSERT_TRUE(shows(fmt::format(R"("{}")", kCable))) << cable_item();
  const std::string on = invoke("set_monitor_route", fmt::format(R"({{"device":"{}","enabled":true}})", kHeadphones));
  EXPECT_NE(on.find(R"(\"phase\":\"active\")"), std::string::npos) << on;
  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  ASSERT_TRUE(mic);
  auto player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 60.0, 0.3f));
  ASSERT_TRUE(player) << player.error();

  const std::string modules = testing::run_command("pactl list short modules");
  std::string index;
  std::string argument;
  for (std::size_t at = 0; at < modules.size();) {
    const std::size_t end = modules.find('\n', at);
    const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("sink_name=kivo_test_cable") != std::string::npos) {
      index = line.substr(0, line.find('\t'));
      const std::size_t from = line.find("sink_name=");
      argument = line.substr(from, line.find('\t', from) - from);
    }
    at = end == std::string::npos ? modules.size() : end + 1;
  }
  ASSERT_FALSE(index.empty()) << modules;
  testing::run_command("pactl unload-module " + index);
  EXPECT_TRUE(shows(fmt::format(R"("{} is not available")", kCable))) << cable_item();
  // And an error toast says so, in words.
  const auto toasts = [&] {
    return context::testing::run_script(*window_, R"(
      return [...document.querySelectorAll(".toast--error .toast-message")].map((m) => m.textContent).join(" | ");)")
        .value_or("no page");
  };
  EXPECT_TRUE(pump_until([&] { return toasts().find("The selected Discord/game output is unavailable.") != std::string::npos; }, 10s))
      << toasts();
  EXPECT_EQ(toasts().find('['), std::string::npos) << toasts();
  const std::vector<float> heard = record(kHeadphonesMonitor, 2.0);
  ASSERT_GE(heard.size(), kRate);
  const auto measured = audio::testing::median_over_windows(heard, kRate / 2, heard.size(), 2400, kRate);
  EXPECT_GT(measured.rms, 0.02) << "the headphones went silent without the cable";

  std::string quoted;  // the argument as one word of the shell
  for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string loaded = testing::run_command(fmt::format("pactl load-module module-null-sink '{}'", quoted));
  ASSERT_NE(loaded.find_first_of("0123456789"), std::string::npos) << loaded;
  EXPECT_TRUE(shows(fmt::format(R"("{}")", kCable))) << cable_item();
  bool carried = false;
  for (int i = 0; i < 10 && !carried; ++i) carried = peak_of(record(kCableMonitor, 0.5)) > 0.1f;
  EXPECT_TRUE(carried) << "the cable stays silent after it came back";
}

}  // namespace kivo::app::hear_yourself_page_test
