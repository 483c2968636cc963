// Setting up our own cable against a scripted sound server: what is loaded, what is kept for the
// next session, the busy rule and the failures.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/devices/device_routes/vb_cable_installer.h"
#include "platform/device_interface.h"

namespace kivo::app::vb_cable_installer_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;

// Stands in for the sound server and keeps its modules between calls, so a second install on the
// same object finds the cable loaded. The tests set the plain fields before installing and read
// them afterwards.
class ScriptedServer final : public pa::SoundServer {
 public:
  // Decides how the cable is kept: a name that mentions PipeWire gets a drop-in file, this one a
  // PulseAudio script.
  std::string name = "pulseaudio";
  std::vector<pa::LoadedModule> loaded;
  bool refuse = false;
  std::latch* hold = nullptr;      // server_name waits on it
  std::latch* entered = nullptr;   // counted down when server_name is reached

  pa::DeviceResult<std::string> server_name() override {
    // Signals first and waits second. The other way round, a test waiting for the signal before it
    // releases the hold would never go on.
    if (entered != nullptr) entered->count_down();
    if (hold != nullptr) hold->wait();
    return name;
  }
  pa::DeviceResult<std::vector<pa::LoadedModule>> modules() override { return loaded; }
  pa::DeviceResult<std::uint32_t> load_module(const std::string& module, const std::string& argument) override {
    if (refuse) return std::unexpected(pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "Module initialization failed"});
    // The index is the number of modules loaded before, so the first gets 0 and the second 1.
    loaded.push_back({static_cast<std::uint32_t>(loaded.size()), module, argument});
    if (module == "module-remap-source" && default_follows_new_source) default_name = "kivo_daze_mic";
    return loaded.back().index;
  }
  pa::DeviceResult<void> unload_module(std::uint32_t) override { return {}; }

  // The default source, moved to a newly loaded remap source when `default_follows_new_source`
  // (as PulseAudio moves it to a source that ranks higher).
  std::string default_name = "alsa_input.usb-Desk_Mic";
  bool default_follows_new_source = false;
  // Holds the calls to set_default_source only; a default that the server moves by itself does not
  // show here.
  std::vector<std::string> defaults_set;
  // Left empty, the cable is kept under the folder passed to the installer.
  std::optional<fs::path> folder;

  pa::DeviceResult<std::string> default_source() override { return default_name; }
  pa::DeviceResult<void> set_default_source(const std::string& source) override {
    defaults_set.push_back(source);
    default_name = source;
    return {};
  }
  std::optional<fs::path> user_config_folder() override { return folder; }
};

// A missing file reads as empty text, so a comparison with expected content fails rather than
// throws.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class VbCableInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kivo-cable-installer-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<CableInstallResult, std::string> install(ScriptedServer& server) {
    // Progress is kept as serialized text, which lets the tests check the exact JSON.
    return install_kivo_cable(server, root_, clock_, [this](const CableInstallProgress& p) { events_.push_back(p.serialize()); });
  }

  fs::path root_;
  // Nothing in these tests moves this clock, which is why the elapsed time is exactly 0.
  base::ManualClock clock_;
  std::vector<std::string> events_;
};

TEST_F(VbCableInstallerTest, LoadsTheCableOnceAndKeepsItForPulseAudio) {
  ScriptedServer server;
  auto first = install(server);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->serialize(), R"({"outcome":"installer_closed","exitCode":null,"elapsedMs":0})");
  EXPECT_EQ(events_, std::vector<std::string>{R"({"stage":"installer_running","receivedBytes":0,"totalBytes":null})"});
  // The sink has to come first, because the microphone takes its sound from that sink's monitor.
  ASSERT_EQ(server.loaded.size(), 2u);
  EXPECT_EQ(server.loaded[0].name, "module-null-sink");
  EXPECT_EQ(server.loaded[0].argument,
            "sink_name=kivo_daze_sink sink_properties='device.description=\"Kivo Daze Virtual Cable\"'");
  EXPECT_EQ(server.loaded[1].name, "module-remap-source");
  EXPECT_EQ(server.loaded[1].argument,
            "source_name=kivo_daze_mic master=kivo_daze_sink.monitor "
            "source_properties='device.description=\"Kivo Daze Virtual Microphone\"'");
  const fs::path ours = root_ / "pulse" / "kivo-daze-cable.pa";
  // The kept commands are built from the arguments that were loaded, so the next session gets the
  // same cable as this one.
  EXPECT_EQ(read(ours), "load-module module-null-sink " + server.loaded[0].argument + "\n" +
                            "load-module module-remap-source " + server.loaded[1].argument + "\n");
  // A user's default.pa is read in place of the system's, so a new one has to include the system
  // script or the usual devices would be missing. After .nofail a failing command no longer stops
  // the script, so a problem with the cable cannot keep the server from starting.
  const std::string user_script = ".include /etc/pulse/default.pa\n.nofail\n.include " + ours.string() + "\n";
  EXPECT_EQ(read(root_ / "pulse" / "default.pa"), user_script);

  ASSERT_TRUE(install(server).has_value());
  // The modules are recognised in the server's list, and the script is not given a second include
  // line.
  EXPECT_EQ(server.loaded.size(), 2u) << "a second install loads nothing more";
  EXPECT_EQ(read(root_ / "pulse" / "default.pa"), user_script);
}

TEST_F(VbCableInstallerTest, AUserScriptIsExtendedNotReplaced) {
  fs::create_directories(root_ / "pulse");
  // The text has no newline at its end, so the installer has to add one before its own lines, or
  // ".nofail" would join the user's command. The system script is not included here, since the
  // user's own script decides that.
  std::ofstream(root_ / "pulse" / "default.pa") << "load-module module-echo-cancel";
  ScriptedServer server;
  ASSERT_TRUE(install(server).has_value());
  EXPECT_EQ(read(root_ / "pulse" / "default.pa"),
            "load-module module-echo-cancel\n.nofail\n.include " + (root_ / "pulse" / "kivo-daze-cable.pa").string() + "\n");
}

TEST_F(VbCableInstallerTest, PipeWireGetsADropInWithTheSameCommands) {
  ScriptedServer server;
  server.name = "PulseAudio (on PipeWire 0.3.65)";
  ASSERT_TRUE(install(server).has_value());
  EXPECT_FALSE(fs::exists(root_ / "pulse"));
  // The description's quotes sit inside a quoted string, so the file holds them with a backslash.
  // Each command has its own nofail flag, where the PulseAudio script has a single .nofail line.
  EXPECT_EQ(read(root_ / "pipewire" / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf"),
            "pulse.cmd = [\n"
            "  { cmd = \"load-module\" args = \"module-null-sink sink_name=kivo_daze_sink "
            "sink_properties='device.description=\\\"Kivo Daze Virtual Cable\\\"'\" flags = [ \"nofail\" ] }\n"
            "  { cmd = \"load-module\" args = \"module-remap-source source_name=kivo_daze_mic "
            "master=kivo_daze_sink.monitor source_properties='device.description=\\\"Kivo Daze Virtual Microphone\\\"'\" "
            "flags = [ \"nofail\" ] }\n"
            "]\n");
}

// Loading the microphone may make it the default input, which would silently replace the
// microphone the user had chosen.
TEST_F(VbCableInstallerTest, TheDefaultSourceStaysWhatItWas) {
  struct Case {
    const char* what;
    const char* server_name;
    bool server_moves_default;
    std::string before;
    std::vector<std::string> set;
  };
  // PulseAudio's default is set back only if it moved. On PipeWire it is set even though it has
  // not moved yet, because the move comes later. An empty default gives nothing to go back to, so
  // nothing is set although the server moves it.
  const std::vector<Case> cases = {
      {"PulseAudio moving its default", "pulseaudio", true, "alsa_input.usb-Desk_Mic", {"alsa_input.usb-Desk_Mic"}},
      {"PulseAudio keeping its default", "pulseaudio", false, "alsa_input.usb-Desk_Mic", {}},
      {"PipeWire, whose session manager moves it later", "PulseAudio (on PipeWire 0.3.65)", false,
       "kivo_test_mic.monitor", {"kivo_test_mic.monitor"}},
      {"a server with no default", "pulseaudio", true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    server.name = c.server_name;
    server.default_follows_new_source = c.server_moves_default;
    server.default_name = c.before;
    ASSERT_TRUE(install(server).has_value());
    EXPECT_EQ(server.defaults_set, c.set);
    // Left out for the server without a default, which ends up on the new microphone.
    if (!c.before.empty()) {
      EXPECT_EQ(server.default_name, c.before);
    }
    server.defaults_set.clear();
    // Should the second install load the microphone again, the default would now move and the
    // setting back would show up.
    server.default_follows_new_source = true;
    ASSERT_TRUE(install(server).has_value());
    EXPECT_TRUE(server.defaults_set.empty()) << "a second install loads nothing and sets nothing";
  }
}

TEST_F(VbCableInstallerTest, TheCableIsKeptWhereTheRunningServerReads) {
  ScriptedServer pulse;
  // The server's own folder takes precedence over the one passed to the installer, as the server
  // may run with another home folder.
  pulse.folder = root_ / "server-home" / ".config" / "pulse";
  ASSERT_TRUE(install(pulse).has_value());
  EXPECT_TRUE(fs::exists(*pulse.folder / "kivo-daze-cable.pa"));
  EXPECT_EQ(read(*pulse.folder / "default.pa"),
            ".include /etc/pulse/default.pa\n.nofail\n.include " + (*pulse.folder / "kivo-daze-cable.pa").string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "pulse")) << "nothing in the program's own configuration root";

  ScriptedServer pipewire;
  pipewire.name = "PulseAudio (on PipeWire 0.3.65)";
  // The folder given is PipeWire's own; the drop-in subfolder is added below it.
  pipewire.folder = root_ / "server-home" / ".config" / "pipewire";
  ASSERT_TRUE(install(pipewire).has_value());
  EXPECT_TRUE(fs::exists(*pipewire.folder / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf"));
  EXPECT_FALSE(fs::exists(root_ / "pipewire"));
}

TEST_F(VbCableInstallerTest, FailuresCarryTheirCodeAndTheServersText) {
  ScriptedServer refusing;
  refusing.refuse = true;
  const auto refused = install(refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "[CABLE_INSTALL_LAUNCH_FAILED] The sound server refused the virtual cable. (A backend-specific error has "
            "occurred: Module initialization failed)");
  // The modules are loaded before anything is written, so a refusal leaves no script that would
  // fail again in the next session.
  EXPECT_FALSE(fs::exists(root_ / "pulse"));

  // A plain file under this name makes creating the folder fail. The modules have loaded by then,
  // yet the install counts as failed because the cable would be gone in the next session.
  std::ofstream(root_ / "pulse") << "a file where the folder goes";
  ScriptedServer server;
  const auto unwritable = install(server);
  ASSERT_FALSE(unwritable.has_value());
  // Only the start is compared, as the part in brackets is the reason given for the failed write.
  EXPECT_TRUE(unwritable.error().starts_with(
      "[CABLE_INSTALL_LAUNCH_FAILED] The virtual cable could not be kept for your next session. ("))
      << unwritable.error();
}

TEST_F(VbCableInstallerTest, ASecondInstallWhileOneRunsIsBusy) {
  std::latch entered(1);
  std::latch hold(1);
  ScriptedServer slow;
  slow.entered = &entered;
  slow.hold = &hold;
  // Starts as an error, so the check at the end cannot pass unless the thread has stored a result.
  std::expected<CableInstallResult, std::string> first = std::unexpected(std::string("not run"));
  // Called directly and without a progress callback, because install() would add to `events_` from
  // this thread while the main one uses it.
  std::thread running([&] { first = install_kivo_cable(slow, root_, clock_, {}); });
  // From here on the first install is known to be inside the server call, so the second one is
  // sure to meet it.
  entered.wait();
  ScriptedServer other;
  const auto second = install(other);
  // Released and joined before any ASSERT: returning early with the thread unjoined would end the
  // program.
  hold.count_down();
  running.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "[CABLE_INSTALL_BUSY] The VB-CABLE installer is already open.");
  // The busy check comes before the other server is asked to load anything.
  EXPECT_TRUE(other.loaded.empty());
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(install(other).has_value()) << "the flag is free again";
}

TEST(CableInstallSupport, IsAlwaysInAppHere) {
  // The setup is done inside the app whatever the machine, and the other driver's status reports
  // that it does not apply.
  EXPECT_EQ(detect_installer_architecture().serialize(),
            R"({"inApp":true,"reason":"supported","providerId":"linux_kivo_daze_sink"})");
  EXPECT_EQ(blackhole_install_status_json(), R"({"driverPresent":false,"outcome":"not_applicable","canInstall":false})");
}

}  // namespace kivo::app::vb_cable_installer_test
