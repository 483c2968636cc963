// Our virtual cable end to end from the real embedded page on the test display, against the private
// sound server of scripts/pulse-test-daemon (PulseAudio or PipeWire): the page sets the cable up, the server lists it,
// the inventory shows it ready, the signal check hears its tone come back (and 20 dB lower once the
// sink is turned down) while parec records the same tone from the virtual microphone, a second
// setup loads nothing more, a fresh process finds the cable, and a private server started from the
// persisted file alone has it. The cable is unloaded from the shared test server at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/devices/device_routes/cable_commands.h"
#include "app/devices/device_routes/cable_signal_check.h"
#include "app/live/live_voice/live_voice.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "app/tests/command_page_support.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "platform/audio_endpoints.h"
#include "platform/pulse_audio_host.h"

namespace kivo::app::cable_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;

using testing::run_command;
using testing::unload_cable;

// Lines of the test server's module list that carry our cable's names.
std::size_t cable_module_count() {
  const std::string modules = run_command("pactl list short modules");
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < modules.size()) {
    std::size_t end = modules.find('\n', at);
    if (end == std::string::npos) end = modules.size();
    if (modules.substr(at, end - at).find("kivo_daze_") != std::string::npos) ++count;
    at = end + 1;
  }
  return count;
}

class CablePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-cable-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    unload_cable();
    // What the setup kept in the shared test server's configuration goes with the cable.
    if (auto folder = pa::make_pulse_sound_server()->user_config_folder()) {
      fs::remove(*folder / "kivo-daze-cable.pa");
      fs::remove(*folder / "default.pa");
      fs::remove(*folder / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf");
    }
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    if (!pa::make_pulse_audio_host()->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    unload_cable();
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), {}, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override { app_.reset(); }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  // The check from the page, while parec records the virtual microphone: the report and what
  // parec heard, analysed as the check analyses its own recording.
  std::pair<base::json::Value, CableSignalCheckReport> check_with_parec(const std::string& render_name) {
    const fs::path raw = root_ / "parec.raw";
    std::thread recorder([&] {
      run_command(fmt::format("timeout 3 parec -d kivo_daze_mic --raw --format=float32le --rate=48000 --channels=1 {}",
                      raw.string()));
    });
    std::this_thread::sleep_for(300ms);  // parec connected before the tone starts
    const std::string reply = script(fmt::format(R"(
      const bridge = window.__KIVO_BRIDGE__;
      const report = await bridge.invoke("check_virtual_cable_signal", {{
        render: {{id: "kivo_daze_sink", name: "{}"}},
        capture: ["kivo_daze_mic", "Kivo Daze Virtual Microphone"]}});
      return JSON.stringify(report);)",
                                                 render_name));
    recorder.join();
    std::vector<float> heard(fs::exists(raw) ? fs::file_size(raw) / sizeof(float) : 0);
    std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(heard.data()), static_cast<std::streamsize>(heard.size() * sizeof(float)));
    const auto text = base::json::parse(reply);
    auto parsed = text && text->is_string() ? base::json::parse(text->get<std::string>())
                                            : std::expected<base::json::Value, base::json::ParseError>(base::json::Value());
    EXPECT_TRUE(parsed.has_value()) << reply;
    return {parsed.value_or(base::json::Value()), analyse_tone_recording(heard, 48000)};
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(CablePageTest, ThePageSetsUpTheCableAndItCarriesTheTestTone) {
  const std::string installed = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.progress = [];
    const handler = bridge.transformCallback((e) => window.progress.push(e.payload));
    await bridge.invoke("plugin:event|listen", {event: "vb-cable-install-progress", target: {kind: "Any"}, handler});
    const support = await bridge.invoke("get_cable_install_support");
    const result = await bridge.invoke("install_vb_cable");
    await new Promise((resolve) => setTimeout(resolve, 100));
    return JSON.stringify([support, result.outcome, result.exitCode, window.progress]);)");
  EXPECT_EQ(installed, R"("[{\"inApp\":true,\"reason\":\"supported\",\"providerId\":\"linux_kivo_daze_sink\"},)"
                       R"(\"installer_closed\",null,[{\"receivedBytes\":0,\"stage\":\"installer_running\",\"totalBytes\":null}]]")");
  EXPECT_NE(run_command("pactl list short sources").find("kivo_daze_mic"), std::string::npos);
  const std::size_t modules = cable_module_count();
  EXPECT_EQ(modules, 2u);

  const std::string inventory = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const inventory = await bridge.invoke("refresh_virtual_cable_inventory");
    const ours = inventory.candidates.filter((c) => c.providerId === "linux_kivo_daze_sink");
    return JSON.stringify([inventory.overallStatus, ours.map((c) => [c.status, c.renderEndpoint.id, c.captureEndpoint.id])]);)");
  EXPECT_EQ(inventory, R"("[\"ready_unselected\",[[\"ready_unselected\",\"kivo_daze_sink\",\"kivo_daze_mic\"]]]")");

  {
    // The first check on the freshly loaded modules, whose streams a loaded machine starts late.
    const auto [report, parec] = check_with_parec("Kivo Daze Virtual Cable");
    EXPECT_EQ(report.value("outcome", ""), "tone_detected") << report.dump();
    EXPECT_NEAR(report.value("toneLevelDb", -999.0), 0.0, 1.0) << report.dump();
    EXPECT_EQ(parec.outcome, "tone_detected") << "parec did not hear the tone";
  }
  run_command("pactl set-source-volume kivo_daze_mic -20dB");
  {
    const auto [report, parec] = check_with_parec("Kivo Daze Virtual Cable");
    EXPECT_EQ(report.value("outcome", ""), "tone_weak") << report.dump();
    EXPECT_NEAR(report.value("toneLevelDb", 0.0), -20.0, 1.0) << report.dump();
  }
  run_command("pactl set-source-volume kivo_daze_mic 0dB");
  {
    const auto [report, parec] = check_with_parec("No Such Output");
    EXPECT_EQ(report.value("mode", ""), "listen") << report.dump();
    EXPECT_EQ(report.value("outcome", ""), "silent") << report.dump();
  }

  const std::string again = script(R"(
    const result = await window.__KIVO_BRIDGE__.invoke("install_vb_cable");
    return result.outcome;)");
  EXPECT_EQ(again, R"("installer_closed")");
  EXPECT_EQ(cable_module_count(), modules) << "a second setup loaded more";

  // A fresh process finds the cable ready.
  const std::string fresh = run_command(fmt::format("KIVO_CABLE_FRESH_PROCESS=1 {} --gtest_filter=CableFreshProcess.* 2>&1",
                                            fs::read_symlink("/proc/self/exe").string()));
  EXPECT_NE(fresh.find("fresh inventory: ready_unselected linux_kivo_daze_sink"), std::string::npos) << fresh;

  // Kept where the test server reads its user's configuration; under PipeWire the drop-in (its
  // restart is the cable-kept test's), under PulseAudio the script, which a private server started
  // from it alone runs: that server lists the sink and the source.
  auto server = pa::make_pulse_sound_server();
  auto server_name = server->server_name();
  ASSERT_TRUE(server_name.has_value());
  const auto folder = server->user_config_folder();
  ASSERT_TRUE(folder.has_value());
  if (pa::is_pipewire_server(*server_name)) {
    EXPECT_TRUE(fs::exists(*folder / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf"));
    return;
  }
  const fs::path persisted = *folder / "kivo-daze-cable.pa";
  ASSERT_TRUE(fs::exists(persisted));
  const fs::path private_dir = root_ / "private-pulse";
  fs::create_directories(private_dir / "runtime");
  const std::string env = fmt::format("XDG_RUNTIME_DIR={0}/runtime PULSE_RUNTIME_PATH={0}/runtime PULSE_STATE_PATH={0} "
                                      "PULSE_CONFIG_PATH={0} HOME={0}",
                                      private_dir.string());
  run_command(fmt::format("{} pulseaudio --daemonize=yes --exit-idle-time=-1 -n --use-pid-file=no --disable-shm=yes "
                  "-L 'module-native-protocol-unix socket={}/native auth-anonymous=1' -F {}",
                  env, private_dir.string(), persisted.string()));
  std::string listed;
  for (int attempt = 0; attempt < 50 && listed.find("kivo_daze_mic") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(100ms);
    listed = run_command(fmt::format("PULSE_SERVER=unix:{}/native pactl list short sources", private_dir.string()));
  }
  run_command(fmt::format("PULSE_SERVER=unix:{}/native pactl exit", private_dir.string()));
  EXPECT_NE(listed.find("kivo_daze_sink.monitor"), std::string::npos) << listed;
  EXPECT_NE(listed.find("kivo_daze_mic"), std::string::npos) << listed;
}

// Run by the test above in a process of its own.
TEST(CableFreshProcess, FindsTheCableReady) {
  if (std::getenv("KIVO_CABLE_FRESH_PROCESS") == nullptr) GTEST_SKIP() << "run by the page test in a fresh process";
  auto routing = AudioRouting::create(base::real_clock());
  DeviceCatalogue devices(base::real_clock());
  auto inventory = refresh_virtual_cable_inventory(devices, *PipelineSettings::create(), *routing);
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  const auto parsed = base::json::parse(*inventory);
  ASSERT_TRUE(parsed.has_value());
  for (const auto& c : parsed->at("candidates")) {
    std::printf("fresh inventory: %s %s\n", c.at("status").get<std::string>().c_str(),
                c.at("providerId").get<std::string>().c_str());
  }
}

}  // namespace kivo::app::cable_page_test
