#pragma once
// The devices of the private PulseAudio server that `make test` starts (scripts/pulse-test-daemon)
// and the tone and level helpers the tests on it share, at its 48 kHz.
//
//   auto mic = audio::find_audio_device(host, testing::kMicSink, false);
//   player = SignalPlayer::start(*mic, testing::sine(1000.0, 3.0, 0.3f));
//   EXPECT_NEAR(testing::rms_db(heard, 0, heard.size()), -10.5, 0.5);

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace kivo::app::testing {

inline constexpr char kMicSink[] = "Kivo Test Mic";
inline constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
inline constexpr char kCable[] = "Kivo Test Cable";
inline constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
inline constexpr char kHeadphones[] = "Kivo Test Headphones";
inline constexpr char kHeadphonesMonitor[] = "Monitor of Kivo Test Headphones";

// `seconds` of a sine at `hz` and peak `amplitude`, 48 kHz mono.
inline std::vector<float> sine(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  }
  return out;
}

// The sine of `sine` in syllables, as a voice comes: 200 ms of it with 5 ms raised-cosine edges,
// then 120 ms of silence. The noise suppression takes a steady tone out as noise within a second
// or two; a voice's pauses keep it in.
inline std::vector<float> syllable_sine(double hz, double seconds, float amplitude) {
  std::vector<float> out = sine(hz, seconds, amplitude);
  constexpr std::size_t kOn = 9600;
  constexpr std::size_t kPeriod = 15360;
  constexpr double kEdge = 240.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = i % kPeriod;
    if (at >= kOn) {
      out[i] = 0.0f;
      continue;
    }
    const double from_edge = static_cast<double>(std::min(at, kOn - at));
    if (from_edge < kEdge) out[i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / kEdge));
  }
  return out;
}

// The level of samples [from, to) of `x` in dB of full scale; -200 for an empty range.
inline double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  if (from >= to) return -200.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(to - from)) + 1e-12);
}

// Runs `command` in the shell and gives what it printed, standard error included ("did not run"
// when no shell started).
inline std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "did not run";
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  return out;
}

// Unloads every module of the test server that carries our virtual cable's names.
inline void unload_cable() {
  const std::string modules = run_command("pactl list short modules");
  std::size_t at = 0;
  while (at < modules.size()) {
    const std::size_t end = modules.find('\n', at);
    const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("kivo_daze_") != std::string::npos) run_command("pactl unload-module " + line.substr(0, line.find('\t')));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace kivo::app::testing
