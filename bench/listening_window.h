#pragma once
// What the window benchmarks share: the bare WebKitGTK program showing the built page (the
// baseline every window figure stands beside) and the voice screen set listening to the test
// microphone of scripts/pulse-test-daemon through an effect, with a tone whose loudness rises and
// falls like speech playing into it, so that the input meter moves with every reading.
//
// Needs DISPLAY set, BARE_WEBKIT_WINDOW and KIVO_FRONT_END_DIST defined by the benchmark's target;
// the listening step needs PULSE_SERVER naming the test server and the factory effects.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/tests/real_window_driver.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::bench::listening_window {

inline constexpr char kMicSink[] = "Kivo Test Mic";
inline constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
inline constexpr char kCable[] = "Kivo Test Cable";

// Runs the bare program with the built page in a fresh home named after `label`, and from 5 s
// after its first frame on hands its process id to `measure`; none when it did not start.
template <class Measure>
auto with_bare_page(const std::string& label, Measure measure) -> std::optional<decltype(measure(pid_t{}))> {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / fmt::format("kivo-{}-bench-bare-{}", label, ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / "cache");
  std::vector<std::string> variables = {"HOME=" + home.string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "XDG_RUNTIME_DIR=" + home.string(),
                                        std::string("DISPLAY=") + std::getenv("DISPLAY")};
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string program = BARE_WEBKIT_WINDOW, dist = KIVO_FRONT_END_DIST, stay = "--stay";
  char* argv[] = {program.data(), dist.data(), stay.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = -1;
  const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::optional<decltype(measure(pid_t{}))> measured;
  if (failed == 0) {
    std::string seen;
    char buffer[64];
    ssize_t got = 0;
    while (seen.find("first frame\n") == std::string::npos && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    if (seen.find("first frame\n") != std::string::npos) {
      // Past the splash, as in the program's window.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      measured = measure(child);
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  ::close(out[0]);
  fs::remove_all(home);
  return measured;
}

// `seconds` of a 440 Hz tone at 48 kHz whose loudness rises and falls 1.7 times a second.
inline std::vector<float> speech_like_tone(std::size_t seconds) {
  constexpr std::uint32_t kRate = 48000;
  std::vector<float> tone(static_cast<std::size_t>(kRate) * seconds);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double at_s = static_cast<double>(i) / kRate;
    const double loudness = 0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 1.7 * at_s);
    tone[i] = static_cast<float>(0.3 * loudness * std::sin(2.0 * std::numbers::pi * 440.0 * at_s));
  }
  return tone;
}

// The test microphone and cable chosen, the first effect applied and listening started (the chain
// then holds the effect, which the input meter needs; the engine, started at launch on the default
// devices, starts again on the chosen ones), and `seconds` of the tone playing into the
// microphone; the player to keep while measuring, else why it could not start.
inline std::expected<audio::testing::SignalPlayer, std::string> listen_to_speech_like_tone(
    app::testing::RealWindow& shown, std::size_t seconds) {
  auto pulse = platform::audio::make_pulse_audio_host();
  if (!pulse->devices()) return std::unexpected(std::string("no sound server"));
  auto mic = audio::find_audio_device(*pulse, kMicSink, false);
  if (!mic) return std::unexpected(std::string("no test microphone"));
  const std::string chosen = shown.script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    const preset = ((await bridge.invoke("list_dsp_presets")).presets ?? [])[0];
    if (!preset) return "no effect preset";
    await bridge.invoke("apply_dsp_preset", {{id: preset.id}});
    await bridge.invoke("stop_conversion");
    try {{ await bridge.invoke("start_audio_passthrough"); }} catch (e) {{ return "not started: " + JSON.stringify(e); }}
    return preset.name;)",
                                                      kMicSource, kCable));
  if (!shown.wait_for("document.querySelector('.chain-state--live') && document.querySelector('.input-meter-bar')")) {
    return std::unexpected("not listening with " + chosen);
  }
  return audio::testing::SignalPlayer::start(*mic, speech_like_tone(seconds));
}

}  // namespace kivo::bench::listening_window
