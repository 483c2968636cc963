// The audio route on our virtual cable end to end from the real embedded page on the test display,
// against the private PulseAudio server of scripts/pulse-test-daemon: after the page sets the
// cable up and the startup route names the test microphone, selecting the cable from the page
// starts the audio and saves the route; a tone played into the microphone is recorded by parec
// from the virtual microphone; an unchanged rebuild restarts nothing; a plain output is refused;
// clearing the selection leaves the output side null and the cable unselected. The cable is
// unloaded from the shared test server at the end. Real time and real devices, so it runs alone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/devices/device_routes/audio_route.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_route_steps.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/voice_setup/app_state/session_playback_counters.h"
#include "app/tests/command_page_support.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::cable_route_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr std::uint32_t kRate = 48000;

using testing::run_command;
using testing::unload_cable;

std::vector<float> sine(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

// The route keys of config.json's audio section as written, in order.
std::string saved_route_keys(const fs::path& config_file) {
  std::ifstream in(config_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed) return "unreadable: " + text;
  const base::json::Value& audio = parsed->at("audio");
  base::json::Value keys = base::json::Value::array();
  for (const char* key : {"input_device", "output_device", "virtual_cable_provider", "virtual_cable_output_id",
                          "virtual_cable_input_id"}) {
    keys.push_back(audio.contains(key) ? audio.at(key) : base::json::Value("absent"));
  }
  return keys.dump();
}

class CableRoutePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-cable-route-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    unload_cable();
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false)) GTEST_SKIP() << "the server lacks the test microphone";
    unload_cable();
    // Noise suppression takes a steady tone out as noise within a second or two; the tone here
    // stands for a voice.
    ASSERT_TRUE(testing::switch_noise_suppression_off(*voice_.live->state().live_parameters, root_));
    // A fresh profile: the page's voice screen stays behind the first-run flow and leaves the route
    // this test drives natively to the test.
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), {}, {}, voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // The catalogue the page's commands take (open_command_page manages it).
  DeviceCatalogue& devices() { return *testing::process_devices(base::real_clock()); }
  AudioRouteContext route_context() {
    return audio_route_context(devices(), *voice_.live, base::real_clock(), {}, config_file());
  }
  static fs::path config_file() { return config_path(testing::paths_under(root_)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(CableRoutePageTest, ThePageSelectsTheCableTheMicrophoneReachesItAndClearingLeavesItUnselected) {
  const std::string installed = script(R"(
    const result = await window.__KIVO_BRIDGE__.invoke("install_vb_cable");
    return result.outcome;)");
  ASSERT_EQ(installed, R"("installer_closed")");

  // The startup route names the test microphone and no output yet.
  AudioRouting& routing = *testing::process_audio_routing();
  ASSERT_TRUE(set_audio_devices(devices(), *testing::process_pipeline_settings(), routing, route_context(), kMicSource, std::nullopt));
  EXPECT_EQ(set_audio_devices(devices(), *testing::process_pipeline_settings(), routing, route_context(), kMicSource, "Kivo Test Headphones").error(),
            kAudioOutputUnsupportedText);

  const std::string selected = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const before = await bridge.invoke("get_virtual_cable_inventory");
    const ours = before.candidates.find((c) => c.providerId === "linux_kivo_daze_sink");
    const after = await bridge.invoke("select_virtual_cable", {providerId: ours.providerId, instanceKey: ours.instanceKey});
    const chosen = after.candidates.find((c) => c.providerId === "linux_kivo_daze_sink");
    return JSON.stringify([ours.status, chosen.status, after.selectedProviderId, after.selectedOutputId,
                           after.selectedInputId]);)");
  EXPECT_EQ(selected,
            R"("[\"ready_unselected\",\"ready_selected\",\"linux_kivo_daze_sink\",\"kivo_daze_sink\",\"kivo_daze_mic\"]")");
  EXPECT_TRUE(voice_.live->state().audio_running->load());
  EXPECT_FALSE(voice_.live->state().primary_output_degraded->load());
  EXPECT_EQ(saved_route_keys(config_file()),
            R"(["Monitor of Kivo Test Mic","Kivo Daze Virtual Cable","linux_kivo_daze_sink","kivo_daze_sink","kivo_daze_mic"])");

  // A tone into the microphone comes out of the virtual microphone, once the session reads the
  // microphone and the cable's output asks for sound.
  {
    const SessionPlaybackCounters& counters = *voice_.live->state().session_playback_counters;
    const auto session_facts = [&] {
      return fmt::format("capture alive {}, capture callbacks {}, primary present {}, primary callbacks {}, "
                         "underruns {}, starved frames {}\nsink inputs:\n{}source outputs:\n{}",
                         counters.capture_alive.load(), counters.capture_callback_count.load(),
                         counters.primary_present.load(), counters.last_primary_callback_count.load(),
                         counters.primary_underruns.load(), counters.primary_starved_frames.load(),
                         run_command("pactl list short sink-inputs"), run_command("pactl list short source-outputs"));
    };
    const std::uint64_t callbacks_before = counters.last_primary_callback_count.load();
    ASSERT_TRUE(pump_until([&] {
      return counters.capture_alive.load() && counters.primary_present.load() &&
             counters.last_primary_callback_count.load() > callbacks_before;
    }, 10s)) << "the session did not run: " << session_facts();
    const fs::path raw = root_ / "parec.raw";
    std::thread recorder([&] {
      run_command(fmt::format("timeout 6 parec -d kivo_daze_mic --raw --format=float32le --rate={} --channels=1 {}", kRate,
                      raw.string()));
    });
    std::this_thread::sleep_for(300ms);  // parec connected before the tone starts
    auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
    ASSERT_TRUE(mic);
    auto player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 3.0, 0.3f));
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(pump_until([&] { return player->finished(); }));
    recorder.join();
    std::vector<float> heard(fs::exists(raw) ? fs::file_size(raw) / sizeof(float) : 0);
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(heard.data()), static_cast<std::streamsize>(heard.size() * sizeof(float)));
    ASSERT_GT(heard.size(), 3u * kRate) << "parec recorded too little";
    const auto measured = audio::testing::median_over_windows(heard, kRate, 3 * kRate, 2400, kRate);
    EXPECT_GT(measured.rms, 0.02) << "the virtual microphone stayed silent: " << session_facts();
    EXPECT_NEAR(measured.frequency_hz, 440.0, 5.0);
  }

  // The same route again restarts nothing.
  const std::string sink_inputs = run_command("pactl list short sink-inputs");
  const auto unchanged = rebuild_audio_route(devices(), *testing::process_pipeline_settings(), *testing::process_audio_routing(), route_context(),
                                             kMicSource, "Kivo Daze Virtual Cable", true);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  EXPECT_EQ(unchanged->serialize(),
            R"({"inputDevice":"Monitor of Kivo Test Mic","outputDevice":"Kivo Daze Virtual Cable","audioRunning":true,"primaryOutputDegraded":false})");
  EXPECT_EQ(run_command("pactl list short sink-inputs"), sink_inputs) << "the streams were reopened";

  const std::string cleared = script(R"(
    const after = await window.__KIVO_BRIDGE__.invoke("clear_virtual_cable_selection");
    const ours = after.candidates.find((c) => c.providerId === "linux_kivo_daze_sink");
    return JSON.stringify([ours.status, after.selectedProviderId, after.selectedOutputId, after.selectedInputId]);)");
  EXPECT_EQ(cleared, R"("[\"ready_unselected\",null,null,null]")");
  EXPECT_EQ(saved_route_keys(config_file()), R"(["Monitor of Kivo Test Mic",null,null,null,null])");
}

}  // namespace kivo::app::cable_route_page_test
