#pragma once
// What the window benchmarks share: the bare WebKitGTK program showing the built page (the
// baseline every window figure stands beside) and the voice screen set listening to the test
// microphone of scripts/pulse-test-daemon through an effect, with a tone whose loudness rises and
// falls like speech playing into it, so that the input meter moves with every reading.
//
// The bare page needs what bare_page.h says; the listening step needs PULSE_SERVER naming the test
// server and the factory effects.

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
#include "bare_page.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::bench::listening_window {

inline constexpr char kMicSink[] = "Kivo Test Mic";
inline constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
inline constexpr char kCable[] = "Kivo Test Cable";

using bare_page::with_bare_page;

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
