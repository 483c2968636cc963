// Our virtual cable kept for the user's next session, on a private server of the kind this run
// tests (KIVO_TEST_SOUND_SERVER: PulseAudio, or PipeWire with pipewire-pulse) started by
// scripts/pulse-test-daemon as a user's session starts it: it looks for the user's configuration
// under its HOME itself, while this program runs with a configuration root elsewhere. The cable is
// installed, the server's default source stays, the server is restarted and brings the cable back
// from its own configuration, and removing it as the README says leaves nothing behind.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/devices/device_routes/vb_cable_installer.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/clock.h"
#include "kivo_test_paths.h"
#include "platform/audio_endpoints.h"
#include "platform/pulse_audio_host.h"

namespace kivo::app::cable_kept_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::run_command;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CableKeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* chosen = std::getenv("KIVO_TEST_SOUND_SERVER");
    kind_ = chosen != nullptr && *chosen != '\0' ? chosen : "pulseaudio";
    root_ = fs::temp_directory_path() / fmt::format("kivo-cable-kept-{}-{}", kind_, ::getpid());
    fs::remove_all(root_);
    home_ = root_ / "home";
    const std::string started = daemon("start");
    if (started.find("status=77") != std::string::npos) GTEST_SKIP() << started;
    ASSERT_NE(started.find("status=0"), std::string::npos) << started;
    address_ = "unix:" + (home_ / "native").string();
  }
  void TearDown() override {
    daemon("stop");
    fs::remove_all(root_);
  }

  std::string daemon(const char* command) {
    return run_command(fmt::format("KIVO_TEST_SOUND_SERVER={} KIVO_TEST_SERVER_AS_USER=1 {} {} {}; echo status=$?", kind_,
                                   KIVO_SOUND_SERVER_SCRIPT, command, home_.string()));
  }
  std::string pactl(const std::string& arguments) {
    return run_command(fmt::format("PULSE_SERVER={} pactl {}", address_, arguments));
  }
  // Waits (bounded) until the server lists our virtual microphone.
  bool wait_for_cable() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (pactl("list short sources").find("kivo_daze_mic") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The default source over a second after the cable appeared: WirePlumber picks PipeWire's default
  // a moment after a source appears, and no event of the server says it has looked.
  std::string settled_default_source() {
    std::string seen = trimmed(pactl("get-default-source"));
    for (int look = 0; look < 10 && seen != "kivo_daze_mic"; ++look) {
      std::this_thread::sleep_for(100ms);
      seen = trimmed(pactl("get-default-source"));
    }
    return seen;
  }

  std::string kind_;
  fs::path root_;
  fs::path home_;
  std::string address_;
  base::ManualClock clock_;
};

TEST_F(CableKeptTest, TheServerBringsTheCableBackFromItsOwnConfigurationAndKeepsItsDefaultSource) {
  const bool pipewire = kind_ == "pipewire";
  const std::string default_before = trimmed(pactl("get-default-source"));
  ASSERT_FALSE(default_before.empty());
  ASSERT_NE(default_before, "kivo_daze_mic");

  auto server = pa::make_pulse_sound_server(address_);
  const fs::path program_config = root_ / "program-config";
  auto installed = install_kivo_cable(*server, program_config, clock_, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  ASSERT_TRUE(wait_for_cable());
  EXPECT_EQ(settled_default_source(), default_before);
  const std::string sources = pactl("list sources");
  EXPECT_NE(sources.find("Description: Kivo Daze Virtual Microphone\n"), std::string::npos) << sources;

  // The sink and the virtual microphone are one device to the program on either server.
  auto endpoints = pa::make_pulse_audio_host(address_)->endpoints();
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().text();
  std::optional<std::string> sink_path;
  std::optional<std::string> mic_path;
  for (const pa::EndpointProperties& e : *endpoints) {
    if (e.id == "kivo_daze_sink") sink_path = e.adapter_instance_path;
    if (e.id == "kivo_daze_mic") mic_path = e.adapter_instance_path;
  }
  ASSERT_TRUE(sink_path.has_value());
  EXPECT_EQ(mic_path, sink_path);

  // Kept where the server reads, not under the program's own configuration root.
  const fs::path config = home_ / ".config";
  const fs::path pulse_script = config / "pulse" / "kivo-daze-cable.pa";
  const fs::path pulse_user_script = config / "pulse" / "default.pa";
  const fs::path drop_in = config / "pipewire" / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf";
  if (pipewire) {
    EXPECT_TRUE(fs::exists(drop_in));
  } else {
    EXPECT_NE(read(pulse_user_script).find(".include " + pulse_script.string() + "\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(program_config / "pulse"));
  EXPECT_FALSE(fs::exists(program_config / "pipewire"));

  const std::string restarted = daemon("restart");
  ASSERT_NE(restarted.find("status=0"), std::string::npos) << restarted;
  ASSERT_TRUE(wait_for_cable()) << pactl("list short sources");
  const std::string after = pactl("list sources");
  EXPECT_NE(after.find("Description: Kivo Daze Virtual Microphone\n"), std::string::npos) << after;
  EXPECT_NE(pactl("list sinks").find("Description: Kivo Daze Virtual Cable\n"), std::string::npos);
  EXPECT_EQ(settled_default_source(), default_before);

  // Removed as the README says: the files (and the include line) deleted, the modules unloaded.
  if (pipewire) {
    fs::remove(drop_in);
  } else {
    fs::remove(pulse_script);
    std::string script = read(pulse_user_script);
    const std::string include = ".nofail\n.include " + pulse_script.string() + "\n";
    if (const auto at = script.find(include); at != std::string::npos) script.erase(at, include.size());
    std::ofstream(pulse_user_script) << script;
  }
  const std::string modules = pactl("list short modules");
  std::istringstream lines(modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kivo_daze_") != std::string::npos) pactl("unload-module " + line.substr(0, line.find('\t')));
  }
  EXPECT_EQ(pactl("list short modules").find("kivo_daze_"), std::string::npos);
  const std::string again = daemon("restart");
  ASSERT_NE(again.find("status=0"), std::string::npos) << again;
  EXPECT_EQ(pactl("list short modules").find("kivo_daze_"), std::string::npos);
  EXPECT_EQ(pactl("list short sources").find("kivo_daze_"), std::string::npos);
}

}  // namespace kivo::app::cable_kept_test
